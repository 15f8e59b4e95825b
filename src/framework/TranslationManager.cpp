/*
 * Owns the loaded languages and drives translation: load reads every ".lng" file of a folder into
 * a Language, setLanguage picks the current one, and translate looks an ID up in it, its base
 * language and English before falling back through nextFallbackID. Languages evaluate ${...}
 * references through evaluateCode, which runs Lua in m_vm with the variables exported as Lua
 * values; the Lua callback "expand" comes back through invoke using the innermost code's
 * variables. Built texts are handed out from a ring of strings reused in turn. Each expansion can
 * also be recorded as a definition (variable names) or a sample (values), kept in lng.def and
 * lng.smp.
 */
#include "framework/TranslationManager.h"

#include "framework/LanguageDescription.h"
#include "framework/OEMGroup.h"
#include "platform/AtomicFile.h"
#include "platform/Locale.h"
#include "platform/XmlDocument.h"
#include "runtime/CaseMapping.h"
#include "runtime/DirectoryIterator.h"
#include "runtime/File.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"
#include "runtime/RegularExpression.h"
#include "runtime/StringUtils.h"
#include "runtime/UTF.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace Translation {

namespace {

// Lowercase letters, digits and underscores before ".lng". For example, "de_at.lng" matches and
// "de-at.lng" does not.
const char* const kLanguageFilePattern = "^[a-z0-9_]+[.]lng$";
// Returned to Lua in place of a translation once more than kMaxCodeDepth code evaluations are
// nested.
const std::string kTooManyLuaCalls = "[Too many recursive lua calls]";

// "de_at.lng" is expected to hold "de/at".
std::string expectedLanguageID(const std::string& fileName)
{
    // Everything from the first '.' on is dropped, so "de_at.lng" gives "de_at" and then "de/at".
    std::string id = Utils::toLowerBytes(fileName.substr(0, fileName.find('.')));
    for (char& c : id)
        if (c == '_')
            c = '/';
    return id;
}

// The names of the folder's language files, in listing order.
std::vector<std::string> languageFileNames(const std::string& folder)
{
    Utils::RegularExpression pattern(kLanguageFilePattern, false, true);
    std::vector<std::string> names;
    // The iterator signals the end of the listing with an empty name. Folders are skipped even
    // when their names match.
    for (Files::DirectoryIterator it(folder); !it.name().empty(); it.next()) {
        if (it.isDirectory())
            continue;
        Utils::RegexMatch match;
        if (pattern.match(it.name(), match))
            names.push_back(it.name());
    }
    return names;
}

// The whole content of an open file, read from its start.
bool readWholeFile(Files::File& file, std::string& content)
{
    u64 size = file.size();
    // The all-ones size is refused, as are sizes above 0x7fffffff, so the size fits both size_t
    // and the u32 count that read takes.
    if (size == ~u64(0) || size > 0x7fffffffu)
        return false;
    content.assign(static_cast<std::size_t>(size), '\0');
    file.seek(0, Utils::RandomAccessStream::seekBegin);
    u32 got = file.read(content.data(), static_cast<u32>(size));
    // After a short read, only what arrived is kept, and the function reports false.
    content.resize(got);
    return got == size;
}

// The file's XML; false, with the reason logged (the file's path and what is wrong), when it
// cannot be read or parsed.
bool parseDocument(Files::File& file, TiXmlDocument& document)
{
    std::string content;
    if (!readWholeFile(file, content)) {
        LOG_ERROR << "Could not read " << file.path();
        return false;
    }
    std::string error;
    if (!Platform::parseXml(content, file.path(), document, error)) {
        LOG_ERROR << error;
        return false;
    }
    return true;
}

TiXmlDocument newDocument()
{
    TiXmlDocument document;
    // Every document saved through newDocument starts with this XML 1.0, UTF-8 declaration.
    document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", "yes"));
    return document;
}

// Prints the document (no UTF-8 signature) into the file from its start.
std::string documentText(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    document.Accept(&printer);
    return printer.Str();
}

bool writeDocument(const TiXmlDocument& document, Files::File& file)
{
    const std::string text = documentText(document);
    file.seek(0, Utils::RandomAccessStream::seekBegin);
    // Emptied before the write so that a text shorter than the old content leaves no old tail. The
    // result is true only when every byte was written.
    if (!file.setSize(0))
        return false;
    return file.write(text.data(), static_cast<u32>(text.size())) == text.size();
}

bool isLuaKeyword(const std::string& name)
{
    static const std::set<std::string> keywords = {"and",   "break", "do",     "else", "elseif", "end",
                                                   "false", "for",   "function", "if", "in",     "local",
                                                   "nil",   "not",   "or",     "repeat", "return", "then",
                                                   "true",  "until", "while"};
    return keywords.count(name) != 0;
}

bool isLuaName(const std::string& name)
{
    // A letter or underscore must come first, then letters, underscores or digits, and the name
    // must not be a keyword. "x2" passes; "2x", "end", "my-var" and any name with a byte above
    // 0x7f do not.
    if (name.empty() || isLuaKeyword(name))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

// A value that the C library reads completely as a number and that Lua reads as a numeral:
// an optional minus, then a digit or a point. "inf", "nan", "+1" or " 1" stay texts, since
// written bare they would be a name, an error or a different value in Lua. The whole value
// must be read, not just the part before a NUL: "7\0 code()" written bare would run the code.
bool isLuaNumeral(const std::string& value)
{
    if (value.empty())
        return false;
    // "-1.5" passes the first check on '1', and strtod reads all four characters. "12abc" passes
    // that check, but strtod stops at 'a'. "-" alone has nothing after the minus and fails.
    std::size_t start = value[0] == '-' ? 1 : 0;
    if (start >= value.size())
        return false;
    char first = value[start];
    if (!(first >= '0' && first <= '9') && first != '.')
        return false;
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    return end == value.c_str() + value.size();
}

// The value as the content of a Lua string literal in double quotes.
std::string luaQuoted(const std::string& value)
{
    // Quotes, backslashes and the three common control characters get short escapes. Other bytes
    // below 0x20, and 0x7f, get decimal escapes, so byte 1 becomes "\001". Bytes from 0x80 up pass
    // unchanged, and a value of say "hi" becomes say \"hi\".
    std::string out;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                // Decimal escapes of three digits, so a following digit cannot join them.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

bool sameValues(const Utils::TextVariables& a, const Utils::TextVariables& b)
{
    // Two samples are the same only when all their names and values match.
    return a.values() == b.values();
}

}  // namespace

TranslationEventHandler::~TranslationEventHandler() = default;

void exportLuaVariables(const Utils::TextVariables& variables, std::ostream& out)
{
    // Each variable with a Lua name is written twice, as a local and as a field of Vars. "count" =
    // "3" gives local count = 3; and Vars.count = 3; while the value "hi" is written as a quoted
    // string. Names that are not Lua names are skipped, so the code cannot reach them.
    out << "Vars = { }\n";
    for (const auto& [name, value] : variables.values()) {
        if (!isLuaName(name))
            continue;
        std::string literal = isLuaNumeral(value) ? value : "\"" + luaQuoted(value) + "\"";
        out << "local " << name << " = " << literal << ";\n";
        out << "Vars." << name << " = " << literal << ";\n";
    }
}

TranslationManager::TranslationManager(TranslationEventHandler* handler) : m_handler(handler) {}

TranslationManager::~TranslationManager()
{
    // The current-language pointer is dropped before the languages it points into are destroyed.
    m_currentLanguage = nullptr;
    m_languages.clear();
    m_definitions.clear();
    m_samples.clear();
}

// Slots are handed out in turn, so text returned from one slot stays intact until kRingSize
// further slots have been taken. The counter is bumped first, so the first slot given out after
// reset is slot 1.
std::string& TranslationManager::takeRingText()
{
    ++m_ringCounter;
    return m_ring[m_ringCounter % kRingSize];
}

// Returns the manager to its unloaded state. The handler, the recorded definitions, the recording
// switches and the sample limit are kept.
void TranslationManager::reset()
{
    m_currentLanguage = nullptr;
    m_selectedID.clear();
    m_languages.clear();
    m_globalVariables = Utils::TextVariables();
    m_vm.reset();
    m_samples.clear();
    for (std::string& text : m_ring)
        text.clear();
    m_ringCounter = 0;
    m_folder.clear();
}

bool TranslationManager::load(const std::string& folder, bool createDefault)
{
    // Everything from an earlier load is dropped first, so a failed load leaves no languages at
    // all.
    reset();
    m_folder = folder;

    Files::File functions(folder + "/functions.lua");
    // Optional: without functions.lua, the VM gets no source and no "expand" callback.
    if (functions.open(false)) {
        m_vm.loadSource(functions);
        m_vm.registerCallback("expand", this);
    }

    for (const std::string& name : languageFileNames(folder)) {
        const std::string expected = expectedLanguageID(name);
        Files::File file(folder + "/" + name);
        // A file that cannot be opened, read, parsed or identified is logged and skipped. The
        // checks further down instead fail the whole load.
        if (!file.open(false)) {
            LOG_ERROR << "Could not open " << name;
            continue;
        }
        TiXmlDocument document;
        if (!parseDocument(file, document)) {
            LOG_ERROR << "Could not load XML from " << name;
            continue;
        }
        const TiXmlElement* root = document.RootElement();
        LanguageInfo info;
        if (!root || !Language::readInfo(*root, info)) {
            LOG_ERROR << "Could not read translation info from " << name;
            continue;
        }
        // The ID inside the file must match its name, so "de_at.lng" must declare ISOLanguageID
        // "de" and ISOCountryID "at".
        if (info.ID != expected) {
            LOG_ERROR << "File " << name << " contains language ID " << info.ID << " - expected " << expected;
            reset();
            return false;
        }
        auto language = std::make_unique<Language>(*this);
        if (!language->load(*root)) {
            LOG_ERROR << "Could not load translation from " << name;
            reset();
            return false;
        }
        if (m_languages.count(info.ID)) {
            LOG_ERROR << "Duplicate translation ID " << info.ID;
            reset();
            return false;
        }
        m_languages[info.ID] = std::move(language);
    }

    // With no usable file, createDefault adds an empty English language so that selecting "en" can
    // succeed.
    if (m_languages.empty()) {
        if (!createDefault) {
            reset();
            return false;
        }
        m_languages["en"] = std::make_unique<Language>(*this, LanguageDescription("en", "English", "English"));
    }
    // The handler hears about a load only when it succeeded.
    if (m_handler)
        m_handler->onTranslationsLoaded();
    return true;
}

// Tries the ID as given, then the part before its first '/'. If "de/at" is not loaded but "de" is,
// "de" is selected and stored as the selected ID. When neither is found, the current language
// becomes null and the handler is told of the change all the same.
bool TranslationManager::setLanguage(const std::string& id)
{
    if (Language* language = findLanguage(id)) {
        m_currentLanguage = language;
        m_selectedID = id;
        if (m_handler)
            m_handler->onLanguageChanged();
        return true;
    }
    std::size_t slash = id.find('/');
    if (slash != std::string::npos)
        return setLanguage(id.substr(0, slash));
    m_currentLanguage = nullptr;
    m_selectedID.clear();
    if (m_handler)
        m_handler->onLanguageChanged();
    return false;
}

bool TranslationManager::selectEnglish()
{
    return setLanguage("en");
}

bool TranslationManager::selectFirstLanguage()
{
    if (m_languages.empty())
        return false;
    // Uses the first ID in the map's sorted order, so "de" comes before "en".
    return setLanguage(m_languages.begin()->first);
}

std::string TranslationManager::userLanguageID()
{
    std::string language, country;
    Platform::userUILanguage(language, country);
    // Both parts are lowercased and joined by '/', so "DE" and "AT" give "de/at". An empty country
    // gives "de/", which setLanguage narrows to "de".
    return Utils::toLowerBytes(language) + "/" + Utils::toLowerBytes(country);
}

std::string TranslationManager::systemLanguageID()
{
    std::string language, country;
    Platform::systemUILanguage(language, country);
    return Utils::toLowerBytes(language) + "/" + Utils::toLowerBytes(country);
}

bool TranslationManager::selectUserLanguage()
{
    return setLanguage(userLanguageID());
}

bool TranslationManager::selectSystemLanguage()
{
    return setLanguage(systemLanguageID());
}

Language* TranslationManager::findLanguage(const std::string& id) const
{
    auto it = m_languages.find(id);
    return it == m_languages.end() ? nullptr : it->second.get();
}

void TranslationManager::languageIDs(std::set<std::string>& ids) const
{
    ids.clear();
    for (const auto& entry : m_languages)
        ids.insert(entry.first);
}

// The chain runs from the selected ID: cut at the first '/' or '_', then "en", then the end. With
// "de/at" selected, the chain is "de/at", "de", "en". An empty candidate gives "de/at", "de/at"
// gives "de" and "de" gives "en". "en", or any ID not on the chain, gives an empty string.
std::string TranslationManager::nextFallbackID(const std::string& candidate) const
{
    if (candidate.empty())
        return m_selectedID;
    std::string element = m_selectedID;
    while (true) {
        std::string next;
        std::size_t cut = element.find_first_of("/_");
        if (cut != std::string::npos)
            next = element.substr(0, cut);
        else if (element != "en")
            next = "en";
        if (element == candidate)
            return next;
        if (next.empty())
            return std::string();
        element = next;
    }
}

// Lookup order is the current language with its parents, then its bare ISO language when that
// differs from the selected ID, then English. When none of them has the ID, the current language's
// expand tries the fallback chain and finally returns the "[UDS:...]" marker. Without a current
// language, the result is the empty text.
const std::string& TranslationManager::translate(const std::string& id, const Utils::TextVariables& variables)
{
    Language* current = m_currentLanguage;
    if (!current)
        return m_emptyText;
    if (current->findString(id))
        return current->expand(id, variables);
    const std::string& code = current->attributes().ISOLanguageID;
    if (code != m_selectedID) {
        Language* base = findLanguage(code);
        if (base && base->findString(id)) {
            // With recording on, the current language is also expanded and its text discarded,
            // keeping only the recording done along its path. Only the base language's text is
            // returned.
            if (m_recordDefinitions || m_recordSamples)
                current->expand(id, variables);
            return base->expand(id, variables);
        }
    }
    // An English current language has nothing left to try but itself.
    if (code == "en")
        return current->expand(id, variables);
    Language* english = findLanguage("en");
    if (english && english->findString(id)) {
        if (m_recordDefinitions || m_recordSamples)
            current->expand(id, variables);
        return english->expand(id, variables);
    }
    return current->expand(id, variables);
}

std::u16string TranslationManager::translateWide(const std::string& id, const Utils::TextVariables& variables)
{
    return Utils::fromUTF8(translate(id, variables));
}

// Follows the same order as translate but expands nothing.
bool TranslationManager::hasString(const std::string& id) const
{
    const Language* current = m_currentLanguage;
    if (!current)
        return false;
    if (current->findString(id))
        return true;
    const std::string& code = current->attributes().ISOLanguageID;
    if (code != m_selectedID) {
        const Language* base = findLanguage(code);
        if (base && base->findString(id))
            return true;
    }
    if (code == "en")
        return false;
    const Language* english = findLanguage("en");
    return english && english->findString(id);
}

LUA::LUAValue TranslationManager::invoke(const std::vector<LUA::LUAValue>& arguments)
{
    // Nested code calls through "expand" stop here once the stack of running evaluations is deeper
    // than kMaxCodeDepth; Lua gets a marker text instead.
    if (m_codeStack.size() > kMaxCodeDepth)
        return LUA::LUAValue::fromText(kTooManyLuaCalls);
    // A call without a text argument (none, a number, nil) translates the empty ID.
    std::string id;
    if (!arguments.empty() && arguments.front().type == LUA::lvtString)
        id = arguments.front().text;
    // Uses the variables of the innermost running code. A call made outside any evaluateCode uses
    // none.
    const Utils::TextVariables& variables = m_codeStack.empty() ? m_noVariables : *m_codeStack.back();
    return LUA::LUAValue::fromText(translate(id, variables));
}

const std::string& TranslationManager::evaluateCode(const std::string& code, const Utils::TextVariables& variables)
{
    // The script is the global variables, then the call's variables, then the code itself. A call
    // variable with a global's name is declared later, so its local shadows the global's.
    std::ostringstream text;
    exportLuaVariables(m_globalVariables, text);
    exportLuaVariables(variables, text);
    text << code << "\n";
    std::string& result = takeRingText();
    result.clear();
    std::string value;
    // Pushed for the length of the call, so that invoke, reached from the code through "expand",
    // passes these variables on to nested translations.
    m_codeStack.push_back(&variables);
    m_vm.oneShotFunction(text.str(), value);
    m_codeStack.pop_back();
    // Filled after the call: nested expansions inside the code take ring texts of their own.
    result = std::move(value);
    return result;
}

bool TranslationManager::addLanguage(const LanguageDescription& description)
{
    // An ID that is already loaded is refused. A new language starts with the description's
    // attributes and no strings.
    if (m_languages.count(description.ID)) {
        LOG_ERROR << "Translation ID " << description.ID << " already exists";
        return false;
    }
    m_languages[description.ID] = std::make_unique<Language>(*this, description);
    return true;
}

bool TranslationManager::removeLanguage(const std::string& id)
{
    auto it = m_languages.find(id);
    if (it == m_languages.end())
        return false;
    // The pointer is cleared before the erase so it never refers to the destroyed language.
    // Removing the current language then selects English; if English itself was removed, no
    // language stays current.
    bool wasCurrent = it->second.get() == m_currentLanguage;
    if (wasCurrent)
        m_currentLanguage = nullptr;
    m_languages.erase(it);
    if (wasCurrent)
        setLanguage("en");
    return true;
}

bool TranslationManager::saveLanguages(const std::string& folder)
{
    // Every document is built before any file is written, so a language that cannot be written
    // (empty ISO language or name) stops the save with no file touched.
    std::vector<std::pair<std::string, TiXmlDocument>> documents;
    for (const auto& [id, language] : m_languages) {
        TiXmlDocument document = newDocument();
        TiXmlElement root("Translation");
        if (!language->write(root))
            return false;
        document.InsertEndChild(root);
        documents.emplace_back(id, document);
    }
    std::set<std::string> written;
    // IDs become file names by turning '/' into '_', so "de/at" goes to "de_at.lng", the inverse
    // of expectedLanguageID.
    for (const auto& [id, document] : documents) {
        std::string name = id;
        for (char& c : name)
            if (c == '/')
                c = '_';
        // Replaced in one step: a failed write leaves the previous language file whole.
        if (!Platform::writeFileAtomically(folder + "/" + name + ".lng", documentText(document)))
            return false;
        written.insert(id);
    }
    // Language files whose ID was not just written, such as those of removed languages, are
    // deleted. A failed write above returns before this point, so nothing is deleted in that case.
    for (const std::string& name : languageFileNames(folder)) {
        if (written.count(expectedLanguageID(name)))
            continue;
        if (!Files::deleteFile(folder + "/" + name))
            return false;
    }
    return true;
}

void TranslationManager::removeString(const std::string& id)
{
    // Drops the ID from both records and from every language's own strings.
    m_definitions.erase(id);
    m_samples.erase(id);
    for (auto& entry : m_languages)
        entry.second->removeOwnString(id);
}

void TranslationManager::recordUse(const std::string& id, const Utils::TextVariables& variables)
{
    if (m_recordDefinitions) {
        // A definition collects the union of the variable names the ID has been used with; the
        // values go to the samples.
        std::unique_ptr<TranslationDefinition>& definition = m_definitions[id];
        if (!definition) {
            definition = std::make_unique<TranslationDefinition>();
            definition->ID = id;
        }
        for (const auto& entry : variables.values())
            definition->variables.insert(entry.first);
    }
    if (m_recordSamples)
        addSample(id, variables);
}

void TranslationManager::trimSamples(SampleList& list) const
{
    // A limit of zero or below keeps every sample.
    if (m_samplesPerString <= 0)
        return;
    // The oldest samples, at the front, are dropped first.
    while (list.samples.size() > static_cast<std::size_t>(m_samplesPerString))
        list.samples.pop_front();
}

void TranslationManager::addSample(const std::string& id, const Utils::TextVariables& variables)
{
    // A use with no call variables and no global variables has nothing to sample.
    if (variables.empty() && m_globalVariables.empty())
        return;
    std::unique_ptr<SampleList>& list = m_samples[id];
    if (!list)
        list = std::make_unique<SampleList>();
    // Trimmed before the push as well as after it, so a lower limit applies even when the sample
    // is a duplicate. With a limit of 3 and three stored samples, a new one is pushed as the
    // fourth and the oldest is dropped, leaving three.
    trimSamples(*list);
    Utils::TextVariables sample;
    // The call's variables are set first, then the globals, all into one sample.
    for (const auto& [name, value] : variables.values())
        sample.set(name, value);
    for (const auto& [name, value] : m_globalVariables.values())
        sample.set(name, value);
    // A sample equal to one already stored is not added again.
    for (const Utils::TextVariables& existing : list->samples)
        if (sameValues(existing, sample))
            return;
    list->samples.push_back(std::move(sample));
    trimSamples(*list);
}

bool TranslationManager::readDefinitions(Files::File& file)
{
    TiXmlDocument document;
    if (!parseDocument(file, document))
        return false;
    const TiXmlElement* root = document.RootElement();
    if (!root || root->ValueStr() != "TranslationDefinition")
        return false;
    // Definitions are merged into those already held. A String without an ID stops the read,
    // keeping the ones merged before it; a Variable without a Name is ignored.
    for (const TiXmlElement* string = root->FirstChildElement("String"); string;
         string = string->NextSiblingElement("String")) {
        const char* id = string->Attribute("ID");
        if (!id)
            return false;
        std::unique_ptr<TranslationDefinition>& definition = m_definitions[id];
        if (!definition) {
            definition = std::make_unique<TranslationDefinition>();
            definition->ID = id;
        }
        for (const TiXmlElement* variable = string->FirstChildElement("Variable"); variable;
             variable = variable->NextSiblingElement("Variable"))
            if (const char* name = variable->Attribute("Name"))
                definition->variables.insert(name);
    }
    return true;
}

// Writes the form that readDefinitions reads: one String per ID, with one Variable per recorded
// name.
bool TranslationManager::saveDefinitions(Files::File& file) const
{
    TiXmlDocument document = newDocument();
    TiXmlElement root("TranslationDefinition");
    for (const auto& [id, definition] : m_definitions) {
        TiXmlElement string("String");
        string.SetAttribute("ID", id);
        for (const std::string& name : definition->variables) {
            TiXmlElement variable("Variable");
            variable.SetAttribute("Name", name);
            string.InsertEndChild(variable);
        }
        root.InsertEndChild(string);
    }
    document.InsertEndChild(root);
    return writeDocument(document, file);
}

bool TranslationManager::readSamples(Files::File& file)
{
    TiXmlDocument document;
    if (!parseDocument(file, document))
        return false;
    const TiXmlElement* root = document.RootElement();
    if (!root || root->ValueStr() != "TranslationSamples")
        return false;
    for (const TiXmlElement* string = root->FirstChildElement("String"); string;
         string = string->NextSiblingElement("String")) {
        const char* id = string->Attribute("ID");
        if (!id)
            return false;
        for (const TiXmlElement* sample = string->FirstChildElement("Sample"); sample;
             sample = sample->NextSiblingElement("Sample")) {
            Utils::TextVariables variables;
            for (const TiXmlElement* variable = sample->FirstChildElement("Variable"); variable;
                 variable = variable->NextSiblingElement("Variable")) {
                const char* name = variable->Attribute("Name");
                const char* value = variable->Attribute("Value");
                if (name && value)
                    variables.set(name, value);
            }
            // Each stored sample goes through addSample, so duplicates, the per-string limit and
            // the current global variables apply as for a live use. An empty sample is dropped
            // when there are no globals.
            addSample(id, variables);
        }
    }
    return true;
}

// Samples are written oldest first, the order addSample keeps them in, and readSamples restores
// that order.
bool TranslationManager::saveSamples(Files::File& file) const
{
    TiXmlDocument document = newDocument();
    TiXmlElement root("TranslationSamples");
    for (const auto& [id, list] : m_samples) {
        TiXmlElement string("String");
        string.SetAttribute("ID", id);
        for (const Utils::TextVariables& sample : list->samples) {
            TiXmlElement sampleElement("Sample");
            for (const auto& [name, value] : sample.values()) {
                TiXmlElement variable("Variable");
                variable.SetAttribute("Name", name);
                variable.SetAttribute("Value", value);
                sampleElement.InsertEndChild(variable);
            }
            string.InsertEndChild(sampleElement);
        }
        root.InsertEndChild(string);
    }
    document.InsertEndChild(root);
    return writeDocument(document, file);
}

std::size_t TranslationManager::sampleCount(const std::string& id) const
{
    auto it = m_samples.find(id);
    return it == m_samples.end() ? 0 : it->second->samples.size();
}

// Index 0 is the oldest kept sample. The result is null for an unknown ID or an index past the
// end.
const Utils::TextVariables* TranslationManager::sample(const std::string& id, std::size_t index) const
{
    auto it = m_samples.find(id);
    if (it == m_samples.end() || index >= it->second->samples.size())
        return nullptr;
    return &it->second->samples[index];
}

// Expands every known ID in every language with both recordings switched on, so the definitions
// grow and the samples are rebuilt from these expansions.
void TranslationManager::exerciseAllStrings()
{
    const bool definitions = m_recordDefinitions;
    const bool samples = m_recordSamples;
    m_recordDefinitions = true;
    m_recordSamples = true;
    // IDs come from the definitions and from every language's own strings.
    std::set<std::string> ids;
    for (const auto& entry : m_definitions)
        ids.insert(entry.first);
    for (const auto& language : m_languages)
        for (const auto& entry : language.second->strings())
            ids.insert(entry.first);
    // The stored samples are moved out and m_samples is cleared, because a moved-from map need not
    // be empty. The expansions below record fresh samples into it, while the old samples drive the
    // calls.
    std::map<std::string, std::unique_ptr<SampleList>> taken = std::move(m_samples);
    m_samples.clear();
    for (const std::string& id : ids)
        if (!taken.count(id))
            taken[id] = std::make_unique<SampleList>();
    // An ID with no stored samples is expanded once with no variables; otherwise it is expanded
    // once per sample.
    for (const auto& language : m_languages) {
        for (const auto& [id, list] : taken) {
            if (list->samples.empty()) {
                language.second->expand(id, m_noVariables);
                continue;
            }
            for (const Utils::TextVariables& sample : list->samples)
                language.second->expand(id, sample);
        }
    }
    // The previous switches are restored, and the old samples in taken are discarded when the
    // function returns.
    m_recordDefinitions = definitions;
    m_recordSamples = samples;
}

// Writes lng.def and lng.smp into the loaded folder, each only while its recording is on. The
// results of the saves are not reported.
void TranslationManager::writeRecords()
{
    if (m_recordDefinitions) {
        Files::File file(m_folder + "/lng.def");
        if (file.create(false))
            saveDefinitions(file);
    }
    if (m_recordSamples) {
        Files::File file(m_folder + "/lng.smp");
        if (file.create(false))
            saveSamples(file);
    }
}

// Picks a translation folder, sets recording and the sample limit from the OEM settings, selects a
// language by preference and sets the version variables. Returns null when no manager could be
// loaded or no language was selected.
std::unique_ptr<TranslationManager> createTranslationManager(const TranslationStartup& startup, bool createDefault)
{
    const OEM::Group* oem = startup.oem;
    auto has = [oem](const char* path) { return oem && oem->hasValue(path); };

    // The folder name is "lng" unless the OEM settings give Settings/TranslationPath; it is
    // appended to each base path.
    std::string folderName = "lng";
    if (has("Settings/TranslationPath"))
        folderName = oem->value("Settings/TranslationPath").variant().getString();

    std::vector<std::string> candidates;
    // Empty bases and repeated folders are skipped, so each candidate is tried once, in the order
    // resource path, executable path, debug base path.
    auto addCandidate = [&](const std::string& base) {
        if (base.empty())
            return;
        std::string folder = base + "/" + folderName;
        for (const std::string& existing : candidates)
            if (existing == folder)
                return;
        candidates.push_back(folder);
    };
    addCandidate(startup.applicationResourcePath);
    addCandidate(startup.applicationExecutablePath);
    addCandidate(startup.debugBasePath);

    std::unique_ptr<TranslationManager> manager;
    for (const std::string& folder : candidates) {
        if (!Files::isDirectory(folder))
            continue;
        auto attempt = std::make_unique<TranslationManager>(startup.handler);
        // The first candidate that exists and loads without the default language wins; a folder
        // that fails to load is passed over.
        if (attempt->load(folder, false)) {
            manager = std::move(attempt);
            break;
        }
    }

    if (manager) {
        // A recording is on only when the OEM value is a Bool holding true. Its file is read when
        // it exists, and the switch stays on even when there is no file.
        auto readRecord = [&](const char* path, const char* fileName, bool (TranslationManager::*read)(Files::File&)) {
            if (!has(path))
                return false;
            const OEM::Variant& variant = oem->value(path).variant();
            bool on = variant.type() == OEM::vtBool && variant.getBool();
            if (on) {
                std::string filePath = manager->folder() + fileName;
                Files::File file(filePath);
                if (Files::fileExists(filePath) && file.open(false))
                    ((*manager).*read)(file);
            }
            return on;
        };
        manager->setRecordDefinitions(
            readRecord("Settings/Translation/EnableDefinitions", "/lng.def", &TranslationManager::readDefinitions));
        manager->setRecordSamples(
            readRecord("Settings/Translation/EnableSampling", "/lng.smp", &TranslationManager::readSamples));
    } else if (createDefault) {
        manager = std::make_unique<TranslationManager>(startup.handler);
        // Reached only when no folder loaded: uses the first candidate, or the bare folder name
        // when there is none, with the default English language allowed. A load that fails here
        // leaves no languages, and the selection below then fails.
        manager->load(candidates.empty() ? folderName : candidates.front(), true);
    }
    if (!manager)
        return nullptr;

    if (has("Settings/Translation/SamplesPerString")) {
        const OEM::Variant& variant = oem->value("Settings/Translation/SamplesPerString").variant();
        // A value that is not an Int32 becomes 0, as does a negative one, and trimSamples treats 0
        // as no limit.
        i32 limit = variant.type() == OEM::vtInt32 ? variant.getInt32() : 0;
        manager->setSamplesPerString(limit >= 0 ? limit : 0);
    }

    // Words are tried in order until one selects a language. "user" and "system" use the
    // platform's UI language, "any" the first loaded ID, and any other word is taken as a language
    // ID.
    std::string preference = "user,system,en,any";
    if (has("Settings/Translation/LanguagePreference"))
        preference = oem->value("Settings/Translation/LanguagePreference").variant().getString();
    std::vector<std::string> words;
    Utils::split(Utils::toLower(preference), ",", " ", words);
    bool selected = false;
    for (const std::string& word : words) {
        if (word == "user")
            selected = manager->selectUserLanguage();
        else if (word == "system")
            selected = manager->selectSystemLanguage();
        else if (word == "any")
            selected = manager->selectFirstLanguage();
        else
            selected = manager->setLanguage(word);
        if (selected)
            break;
    }
    // No word selected a language, so the manager is destroyed and null is returned.
    if (!selected)
        return nullptr;
    // Set last, so from here on every translation sees them as global variables.
    manager->globalVariables().set("ShortAppVersion", startup.shortVersion);
    manager->globalVariables().set("LongAppVersion", startup.longVersion);
    return manager;
}

}  // namespace Translation
