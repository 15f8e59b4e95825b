/*
 * Turns a translation string into a tree of tokens and evaluates that tree. tokenizeNested scans
 * for "$" followed by an opening bracket, recurses into the bracketed part up to its closing
 * character, and wraps the result in the reference kind that the bracket selects. Evaluation walks
 * the tree: a reference first evaluates its inner token to get a name, code or ID, then asks the
 * owning language or its manager. Texts that are built rather than stored are placed in the
 * manager's result ring.
 */
#include "framework/Token.h"

#include "framework/Translation.h"
#include "framework/TranslationManager.h"

namespace Translation {

namespace {

// A bracket's position in this array is the form index passed to makeReference, and kClosing holds
// that form's terminator at the same position.
const char kOpening[] = "({[";
const char kClosing[] = ")}]";

// Parsing and evaluation recurse once per nesting level, so a value from a language file nested
// deeper than this is refused instead of running the stack out.
constexpr int kMaxNesting = 256;

// Form 0 ('(') makes a variable reference, form 1 ('{') a code reference and form 2 ('[') a
// text-ID reference. tokenizeNested only ever passes 0 to 2.
std::unique_ptr<Token> makeReference(int form, Language* owner, std::unique_ptr<Token> inner)
{
    switch (form) {
    case 0: return std::make_unique<TokenVariable>(owner, std::move(inner));
    case 1: return std::make_unique<TokenCode>(owner, std::move(inner));
    default: return std::make_unique<TokenStringID>(owner, std::move(inner));
    }
}

}  // namespace

Token::~Token() = default;

const std::string& TokenLiteral::evaluate(const Utils::TextVariables&)
{
    return m_text;
}

const std::string& TokenContainer::evaluate(const Utils::TextVariables& variables)
{
    // Each part is evaluated before the ring text is taken, so a part's own ring text is never
    // the one being filled.
    std::string joined;
    for (const std::unique_ptr<Token>& token : m_tokens)
        joined += token->evaluate(variables);
    std::string& result = owner()->manager().takeRingText();
    result = std::move(joined);
    return result;
}

const std::string& TokenVariable::evaluate(const Utils::TextVariables& variables)
{
    // The name is copied, because a reference into the ring lasts only until enough later texts
    // have been taken.
    const std::string name = inner().evaluate(variables);
    // Lookup order is the call's variables, then the manager's global variables, then a marker in
    // a ring slot. For example, an undefined "count" yields "[UDV:count]".
    if (variables.contains(name))
        return variables.get(name);
    TranslationManager& manager = owner()->manager();
    if (manager.globalVariables().contains(name))
        return manager.globalVariables().get(name);
    std::string& result = manager.takeRingText();
    result = "[UDV:" + name + "]";
    return result;
}

const std::string& TokenCode::evaluate(const Utils::TextVariables& variables)
{
    const std::string code = inner().evaluate(variables);
    return owner()->manager().evaluateCode(code, variables);
}

const std::string& TokenStringID::evaluate(const Utils::TextVariables& variables)
{
    const std::string id = inner().evaluate(variables);
    return owner()->expand(id, variables);
}

// Scans the text from left to right. A "$" at the very end, or one not followed by a bracket from
// kOpening, stays literal. With terminator 0 and text "a$(x)b": "a" becomes a literal; the call
// for "x)b" stops at ')' with end 1 and returns the literal "x"; pos becomes 1 + 2 + 1 + 1 = 5;
// "b" is the last literal. The result is a container of three tokens. A single token is returned
// unwrapped, and empty text gives an empty literal.
static std::unique_ptr<Token> tokenizeNested(char terminator, std::size_t& end, Language* owner, std::string_view text,
                                             int depth)
{
    end = std::string_view::npos;
    std::vector<std::unique_ptr<Token>> tokens;
    std::size_t literalStart = 0;
    std::size_t pos = 0;
    while (true) {
        // Reaching the end while a terminator is still expected means the reference was never
        // closed.
        if (pos == text.size()) {
            if (terminator != 0)
                return nullptr;
            break;
        }
        char c = text[pos];
        if (c == terminator)
            break;
        if (c == '$' && pos + 1 < text.size()) {
            const char* form = std::char_traits<char>::find(kOpening, 3, text[pos + 1]);
            if (form) {
                // A reference here would need one more recursion level, so the whole parse fails
                // with null, just as for an unclosed reference.
                if (depth >= kMaxNesting)
                    return nullptr;
                int index = static_cast<int>(form - kOpening);
                if (pos > literalStart)
                    tokens.push_back(std::make_unique<TokenLiteral>(owner, std::string(text.substr(literalStart, pos - literalStart))));
                std::size_t innerEnd = 0;
                std::string_view rest = text.substr(pos + 2);
                std::unique_ptr<Token> inner = tokenizeNested(kClosing[index], innerEnd, owner, rest, depth + 1);
                if (!inner)
                    return nullptr;
                tokens.push_back(makeReference(index, owner, std::move(inner)));
                // Skips the "$", the bracket, the inner text and its closing character. innerEnd
                // is relative to rest, which starts two characters after pos.
                pos = pos + 2 + innerEnd + 1;
                literalStart = pos;
                continue;
            }
        }
        ++pos;
    }
    if (pos > literalStart)
        tokens.push_back(std::make_unique<TokenLiteral>(owner, std::string(text.substr(literalStart, pos - literalStart))));
    end = pos;
    if (tokens.empty())
        return std::make_unique<TokenLiteral>(owner, std::string());
    if (tokens.size() == 1)
        return std::move(tokens.front());
    return std::make_unique<TokenContainer>(owner, std::move(tokens));
}

std::unique_ptr<Token> tokenize(char terminator, std::size_t& end, Language* owner, std::string_view text)
{
    return tokenizeNested(terminator, end, owner, text, 0);
}

}  // namespace Translation
