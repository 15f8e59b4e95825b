// Turns a text ID and its text variables into the text of the current language. Holds every
// language file of one folder, the choice of the current language, the Lua state in which code
// inside translated texts runs (with the folder's "functions.lua"), the program's global text
// variables and, when the OEM configuration asks for it, the record of which IDs are used with
// which variables ("lng.def", "lng.smp" for the people who write language files).
//
// Texts are returned by reference into a ring of 512 texts: a text stays valid until 512 further
// texts have been built or the next load, so callers copy what they keep. The manager belongs to
// the thread that owns the application controller and takes no lock.
#pragma once

#include "framework/LUAVM.h"
#include "framework/Translation.h"
#include "runtime/TextVariables.h"
#include "runtime/Types.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace Files {
class File;
}

namespace OEM {
class Group;
}

namespace Translation {

class LanguageDescription;

// Told about new texts and a changed language (the application controller implements it).
class TranslationEventHandler {
public:
    virtual ~TranslationEventHandler();
    virtual void onTranslationsLoaded() = 0;
    virtual void onLanguageChanged() = 0;
};

// The names of the variables a text ID was expanded with.
struct TranslationDefinition {
    std::string ID;
    std::set<std::string> variables;
};

// The distinct variable sets a text ID was expanded with, oldest first.
struct SampleList {
    std::deque<Utils::TextVariables> samples;
};

// Writes the Lua prelude of one variable set: "Vars = { }", then each variable as a local and as
// a field of Vars. Values are written as Lua string literals (every quote, backslash and
// control character escaped) unless they are plain numerals; names that are not Lua names are
// left out, so no variable can break the code that follows.
void exportLuaVariables(const Utils::TextVariables& variables, std::ostream& out);

class TranslationManager : public LUA::LUACallback {
public:
    static constexpr std::size_t kRingSize = 512;
    // More code evaluations than this under way make the Lua function "expand" refuse.
    static constexpr std::size_t kMaxCodeDepth = 10;

    explicit TranslationManager(TranslationEventHandler* handler = nullptr);
    ~TranslationManager() override;
    TranslationManager(const TranslationManager&) = delete;
    TranslationManager& operator=(const TranslationManager&) = delete;

    // Replaces everything with the languages of the folder. With createDefault, a folder without
    // any language file gives the built-in English language. False, with nothing loaded, when a
    // file contradicts its name, cannot be read as a language or repeats a language.
    bool load(const std::string& folder, bool createDefault);

    // Selects the language; an unknown "ll/cc" falls back to "ll". False, with no language
    // current, when neither exists. Every call tells the event handler.
    bool setLanguage(const std::string& id);
    bool selectEnglish();
    bool selectFirstLanguage();
    bool selectUserLanguage();
    bool selectSystemLanguage();
    // "ll/cc" of the user's (the system's) interface language, lower-cased; a part the system
    // does not give is empty.
    static std::string userLanguageID();
    static std::string systemLanguageID();

    // The text of the ID in the current language, its base language or English; the empty text
    // without a current language; "[UDS:" + ID + "]" when no language defines it.
    const std::string& translate(const std::string& id, const Utils::TextVariables& variables = Utils::noTextVariables);
    std::u16string translateWide(const std::string& id, const Utils::TextVariables& variables = Utils::noTextVariables);
    bool hasString(const std::string& id) const;

    void languageIDs(std::set<std::string>& ids) const;
    Language* findLanguage(const std::string& id) const;
    bool hasLanguage(const std::string& id) const { return findLanguage(id) != nullptr; }
    Language* currentLanguage() const { return m_currentLanguage; }
    const std::string& selectedID() const { return m_selectedID; }
    Utils::TextVariables& globalVariables() { return m_globalVariables; }
    const Utils::TextVariables& globalVariables() const { return m_globalVariables; }
    const Utils::TextVariables& noVariables() const { return m_noVariables; }
    const std::string& folder() const { return m_folder; }
    const std::map<std::string, std::unique_ptr<Language>>& languages() const { return m_languages; }

    // The Lua function "expand": translates its first argument with the variables of the
    // innermost code evaluation under way.
    LUA::LUAValue invoke(const std::vector<LUA::LUAValue>& arguments) override;
    // Runs Lua code from a translated text with the global variables and these variables as
    // locals; the result of the code, its error message, or empty when it does not compile.
    const std::string& evaluateCode(const std::string& code, const Utils::TextVariables& variables);
    LUA::LUAVM& vm() { return m_vm; }

    // Editing.
    bool addLanguage(const LanguageDescription& description);
    bool removeLanguage(const std::string& id);
    bool saveLanguages(const std::string& folder);
    void removeString(const std::string& id);

    // Recording of text use.
    void recordUse(const std::string& id, const Utils::TextVariables& variables);
    void addSample(const std::string& id, const Utils::TextVariables& variables);
    bool readDefinitions(Files::File& file);
    bool saveDefinitions(Files::File& file) const;
    bool readSamples(Files::File& file);
    bool saveSamples(Files::File& file) const;
    std::size_t sampleCount(const std::string& id) const;
    const Utils::TextVariables* sample(const std::string& id, std::size_t index) const;
    void exerciseAllStrings();
    // When recording is on, writes "lng.def" and "lng.smp" into the folder; failures are silent.
    void writeRecords();
    bool recordDefinitions() const { return m_recordDefinitions; }
    bool recordSamples() const { return m_recordSamples; }
    i32 samplesPerString() const { return m_samplesPerString; }
    void setRecordDefinitions(bool on) { m_recordDefinitions = on; }
    void setRecordSamples(bool on) { m_recordSamples = on; }
    void setSamplesPerString(i32 limit) { m_samplesPerString = limit; }
    const std::map<std::string, std::unique_ptr<TranslationDefinition>>& definitions() const { return m_definitions; }

    // For languages and tokens: the next text of the result ring (the caller empties and fills
    // it), the text returned while no language is current, and the fallback chain.
    std::string& takeRingText();
    const std::string& emptyText() const { return m_emptyText; }
    // The element after the candidate in the chain that starts at the selected ID: "de/at",
    // "de", "en". Empty after the last element or for a candidate not on the chain; the
    // selected ID itself for the empty candidate.
    std::string nextFallbackID(const std::string& candidate) const;

private:
    void reset();
    void trimSamples(SampleList& list) const;

    const Utils::TextVariables m_noVariables;
    const std::string m_emptyText;
    bool m_recordDefinitions = false;
    bool m_recordSamples = false;
    i32 m_samplesPerString = 25;
    Utils::TextVariables m_globalVariables;
    Language* m_currentLanguage = nullptr;
    std::string m_selectedID;
    std::map<std::string, std::unique_ptr<TranslationDefinition>> m_definitions;
    std::map<std::string, std::unique_ptr<Language>> m_languages;
    LUA::LUAVM m_vm;
    std::array<std::string, kRingSize> m_ring;
    u32 m_ringCounter = 0;
    std::map<std::string, std::unique_ptr<SampleList>> m_samples;
    std::vector<const Utils::TextVariables*> m_codeStack;
    std::string m_folder;
    TranslationEventHandler* m_handler;
};

// What the start-up needs to find and set up the language folder: the program's own folders
// (the working directory is not among them: a program with administrator rights must not run
// Lua code from wherever it was started), its version texts, the OEM configuration and the
// event handler.
struct TranslationStartup {
    std::string applicationResourcePath;
    std::string applicationExecutablePath;
    std::string debugBasePath;
    std::string shortVersion;
    std::string longVersion;
    const OEM::Group* oem = nullptr;
    TranslationEventHandler* handler = nullptr;
};

// Finds the first of the program's folders whose language folder loads, switches recording on
// as the OEM configuration says, and selects a language by the preference list. Null when no
// language can be selected.
std::unique_ptr<TranslationManager> createTranslationManager(const TranslationStartup& startup, bool createDefault);

}  // namespace Translation
