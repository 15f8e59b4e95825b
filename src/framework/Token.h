// The parsed form of a translation string: literal text with references to text variables
// ($(name)), to other text IDs ($[id]) and to Lua code (${code}), nested up to 256 levels. A
// language parses each string once when it loads and evaluates the tree on every lookup.
#pragma once

#include "runtime/TextVariables.h"
#include "runtime/Types.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Translation {

class Language;

class Token {
public:
    enum Kind : i32 {
        tkLiteral = 0,
        tkContainer = 1,
        tkVariable = 2,
        tkCode = 3,
        tkStringID = 4,
    };

    Token(Kind kind, Language* owner) : m_kind(kind), m_owner(owner) {}
    virtual ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // The text of the token with these variables. The reference stays valid as long as the
    // manager's result ring allows, or for a literal as long as the token.
    virtual const std::string& evaluate(const Utils::TextVariables& variables) = 0;

    Kind kind() const { return m_kind; }
    Language* owner() const { return m_owner; }

private:
    Kind m_kind;
    Language* m_owner;
};

class TokenLiteral : public Token {
public:
    TokenLiteral(Language* owner, std::string text) : Token(tkLiteral, owner), m_text(std::move(text)) {}
    const std::string& evaluate(const Utils::TextVariables& variables) override;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

class TokenContainer : public Token {
public:
    TokenContainer(Language* owner, std::vector<std::unique_ptr<Token>> tokens)
        : Token(tkContainer, owner), m_tokens(std::move(tokens)) {}
    const std::string& evaluate(const Utils::TextVariables& variables) override;
    const std::vector<std::unique_ptr<Token>>& tokens() const { return m_tokens; }

private:
    std::vector<std::unique_ptr<Token>> m_tokens;
};

// The common shape of the three reference kinds: one inner token giving a name, code or ID.
class TokenReference : public Token {
public:
    TokenReference(Kind kind, Language* owner, std::unique_ptr<Token> inner)
        : Token(kind, owner), m_inner(std::move(inner)) {}
    Token& inner() const { return *m_inner; }

private:
    std::unique_ptr<Token> m_inner;
};

class TokenVariable : public TokenReference {
public:
    TokenVariable(Language* owner, std::unique_ptr<Token> inner) : TokenReference(tkVariable, owner, std::move(inner)) {}
    const std::string& evaluate(const Utils::TextVariables& variables) override;
};

class TokenCode : public TokenReference {
public:
    TokenCode(Language* owner, std::unique_ptr<Token> inner) : TokenReference(tkCode, owner, std::move(inner)) {}
    const std::string& evaluate(const Utils::TextVariables& variables) override;
};

class TokenStringID : public TokenReference {
public:
    TokenStringID(Language* owner, std::unique_ptr<Token> inner) : TokenReference(tkStringID, owner, std::move(inner)) {}
    const std::string& evaluate(const Utils::TextVariables& variables) override;
};

// Parses text up to the terminator character (0: the end of the text). `end` receives the
// position of the terminator within text, or npos on failure. Null when a reference is not
// closed before the text ends.
std::unique_ptr<Token> tokenize(char terminator, std::size_t& end, Language* owner, std::string_view text);

}  // namespace Translation
