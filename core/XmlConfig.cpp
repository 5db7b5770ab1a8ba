/*
 * Keeps a table of typed settings in memory, fills it from an XML file and writes it back as XML.
 * Loading goes from the file's text through a parsed document to entries keyed by section and
 * parameter name; saving builds a new document from the entries, turns it into one string and
 * hands that over for writing. Both directions share the type texts and component names below, so
 * what one writes the other recognizes. The path given to load is remembered and becomes the
 * target of a save without a path. Running out of memory is caught in the public methods and
 * logged.
 */
#include "XmlConfig.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pugixml.hpp>

#include "ConfigFile.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

// Type texts by type code; index 0 (Undefined) has none.
const char* const kTypeTexts[] = {nullptr,         "Value::Int1",   "Value::Int2",   "Value::Int3",
                                  "Value::Int4",   "Value::Float1", "Value::Float2", "Value::Float3",
                                  "Value::Float4", "Value::String"};
// Attribute names by component index: "y" belongs to data.i[1] or data.f[1].
const char* const kComponents[] = {"x", "y", "z", "w"};

// The match is exact, including case. The search starts at Int1 because the Undefined slot holds a
// null pointer, which strcmp must not get.
int typeFromText(const char* text) {
    for (int type = Value::Int1; type <= Value::String; ++type)
        if (std::strcmp(text, kTypeTexts[type]) == 0) return type;
    return Value::Undefined;
}

bool isIntType(int type) { return type >= Value::Int1 && type <= Value::Int4; }
// Relies on consecutive type codes: Float3 - Float1 + 1 gives 3. Not to be called for String,
// which would give 5, more than the four component names.
int componentCount(int type) { return isIntType(type) ? type - Value::Int1 + 1 : type - Value::Float1 + 1; }

// Half a unit in the last place above FLT_MAX: doubles from here on round
// to infinity when narrowed to nearest, those below it to FLT_MAX.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// strtod's value narrowed to float with round-to-nearest. The conversion of
// a double beyond the float range is undefined in C++, so the two outcomes
// IEEE narrowing gives there are spelled out.
float readFloat(const char* text) {
    const double d = std::strtod(text, nullptr);
    // For example, "3.4028235e38" lies just above FLT_MAX but below the limit and becomes FLT_MAX,
    // while "3.5e38" becomes infinity. Infinities and NaN skip this branch, as their conversion to
    // float is defined.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        const float magnitude = std::fabs(d) >= kFloatOverflow ? HUGE_VALF : FLT_MAX;
        return d > 0 ? magnitude : -magnitude;
    }
    return static_cast<float>(d);
}

// The value of a param, or Undefined when it is not usable.
Value readValue(const pugi::xml_node& param, int type) {
    Value value;
    if (type == Value::String) {
        const pugi::xml_attribute text = param.attribute("text");
        if (!text) return Value();
        // A text that does not fit the payload is skipped, not cut.
        return Value::makeString(text.value());
    }
    const int count = componentCount(type);
    pugi::xml_attribute attributes[4];
    // Every component the type needs must be present before any is converted: a Float3 with only x
    // and z is rejected as a whole. Surplus components are ignored.
    for (int i = 0; i < count; ++i) {
        attributes[i] = param.attribute(kComponents[i]);
        if (!attributes[i]) return Value();
    }
    for (int i = 0; i < count; ++i) {
        if (isIntType(type))
            value.data.i[i] = attributes[i].as_int();
        else
            value.data.f[i] = readFloat(attributes[i].value());
    }
    // Set last, so a value carries a usable type only once its payload is filled.
    value.type = type;
    return value;
}

// Stored values keep the payload invariants: a text always ends inside the
// payload, an Undefined value carries zeros.
Value normalized(const Value& value) {
    Value v = value;
    if (v.type == Value::String) v.data.text[Value::kMaxStringLength] = '\0';
    if (v.type == Value::Undefined) std::memset(&v.data, 0, sizeof(v.data));
    return v;
}

// pugixml reports a failed allocation here through an empty handle or a false result, not an
// exception, so callers must check the outcome. It appends without looking for an existing
// attribute of that name.
bool setAttribute(pugi::xml_node& node, const char* name, const char* text) {
    pugi::xml_attribute attribute = node.append_attribute(name);
    return attribute && attribute.set_value(text);
}

bool writeParam(pugi::xml_node& section, const Key& key, const Entry& entry) {
    pugi::xml_node param = section.append_child("param");
    if (!param || !setAttribute(param, "name", key.parameter.c_str())) return false;
    const Value& value = entry.value;
    const int type = value.type;
    // An entry with an Undefined value gets no type and no components, only its name and
    // description. readFile skips a param without a type, so such an entry does not come back on
    // the next load.
    if (type >= Value::Int1 && type <= Value::String) {
        if (!setAttribute(param, "type", kTypeTexts[type])) return false;
        if (type == Value::String) {
            // Copying at most kMaxStringLength bytes and adding the terminator here bounds the
            // text whatever the payload's last byte holds.
            char text[Value::kMaxStringLength + 1];
            std::memcpy(text, value.data.text, Value::kMaxStringLength);
            text[Value::kMaxStringLength] = '\0';
            if (!setAttribute(param, "text", text)) return false;
        } else {
            for (int i = 0; i < componentCount(type); ++i) {
                char number[64];
                if (isIntType(type))
                    std::snprintf(number, sizeof(number), "%d", value.data.i[i]);
                else
                    std::snprintf(number, sizeof(number), "%g", static_cast<double>(value.data.f[i]));
                if (!setAttribute(param, kComponents[i], number)) return false;
            }
        }
    }
    return setAttribute(param, "desc", entry.description.c_str());
}

// Collects the document text, so that it is complete before any file is
// touched.
class StringWriter final : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& text) : m_text(text) {}
    // pugixml may deliver the document in several chunks, hence the append. The string must
    // outlive the writer.
    void write(const void* data, size_t size) override { m_text.append(static_cast<const char*>(data), size); }

private:
    std::string& m_text;
};

bool writeDocument(const pugi::xml_document& document, const std::string& targetPath) {
    std::string text;
    StringWriter writer(text);
    document.save(writer, "\t", pugi::format_indent, pugi::encoding_auto);
    return writeSettingsFile(targetPath, text);
}

// The table itself never logs; running out of memory is the one exception
// that must not pass unnoticed.
void logOutOfMemory() { kyt::log::error("[Config] Out of memory."); }

}  // namespace

// Null means either no memory or a load that failed; a config whose file could not be read is
// released, not returned empty.
Config* Config::create(const char* path) {
    XmlConfig* config = createObjectNoThrow<XmlConfig>();
    if (!config) {
        logOutOfMemory();
        return nullptr;
    }
    if (!config->load(path)) {
        config->release();
        return nullptr;
    }
    return config;
}

// The pointer refers to the stored path and may dangle after the next load.
const char* XmlConfig::getDefaultPath() { return path.c_str(); }

bool XmlConfig::load(const char* newPath) {
    try {
        // The path is stored and the old entries dropped before reading, so a failed load leaves
        // an empty table that still remembers the new path.
        path = newPath ? newPath : "";
        entries.clear();
        if (!newPath) return false;
        return readFile(newPath);
    } catch (const std::bad_alloc&) {
        entries.clear();
        logOutOfMemory();
        return false;
    }
}

bool XmlConfig::readFile(const char* filePath) {
    pugi::xml_document document;
    std::string text;
    switch (readSettingsFile(filePath, text)) {
        case FileRead::Ok:
            // Parsing in place makes the nodes point into text, which must stay unchanged while
            // the document is in use.
            if (!document.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto))
                return false;
            break;
        case FileRead::NotRegular:
            // Nothing has been read in this case, so pugixml opens the path itself.
            if (!document.load_file(filePath, pugi::parse_default, pugi::encoding_auto)) return false;
            break;
        case FileRead::Failed:
            return false;
    }
    const pugi::xml_node settings = document.child("settings");
    // A missing root element is a failure, whereas an empty one loads successfully as an empty
    // table.
    if (!settings) return false;

    for (pugi::xml_node section = settings.child("section"); section; section = section.next_sibling("section")) {
        const pugi::xml_attribute sectionName = section.attribute("name");
        if (!sectionName) continue;
        for (pugi::xml_node param = section.child("param"); param; param = param.next_sibling("param")) {
            const pugi::xml_attribute name = param.attribute("name");
            const pugi::xml_attribute type = param.attribute("type");
            // An unusable param is passed over without failing the load; the params after it are
            // still read.
            if (!name || !type) continue;
            const int code = typeFromText(type.value());
            if (code == Value::Undefined) continue;
            const Value value = readValue(param, code);
            if (value.type == Value::Undefined) continue;
            // When a key occurs twice, the later param replaces both value and description.
            Entry& entry = entries[Key(sectionName.value(), name.value())];
            entry.value = value;
            entry.description = param.attribute("desc").value();
        }
    }
    return true;
}

bool XmlConfig::save(const char* targetPath) {
    try {
        // An explicit target is used for this save only; the remembered path stays as it is.
        const std::string target = targetPath ? std::string(targetPath) : path;
        if (target.empty()) return false;

        pugi::xml_document document;
        pugi::xml_node settings = document.append_child("settings");
        if (!settings) return false;
        pugi::xml_node section;
        for (const auto& item : entries) {
            const char* sectionName = item.first.section.c_str();
            // Entries come sorted, so the section is usually the last one.
            if (!section || std::strcmp(section.attribute("name").value(), sectionName) != 0) {
                // Looking through the sections already written keeps one element per name, even if
                // entries of the same section were not adjacent.
                section = settings.find_child_by_attribute("section", "name", sectionName);
                if (!section) {
                    section = settings.append_child("section");
                    if (!section || !setAttribute(section, "name", sectionName)) return false;
                }
            }
            if (!writeParam(section, item.first, item.second)) return false;
        }
        return writeDocument(document, target);
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
        return false;
    }
}

// Leaves the remembered path alone, so a following save without a path writes an empty settings
// element there.
void XmlConfig::clear() { entries.clear(); }

bool XmlConfig::isEmpty() { return entries.empty(); }

void XmlConfig::setDescription(const Key& key, const std::string& description) {
    try {
        // Creates the entry if the key is new; an existing value is kept.
        entries[key].description = description;
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
    }
}

void XmlConfig::setValue(const Key& key, const Value& value) {
    try {
        entries[key].value = normalized(value);
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
    }
}

void XmlConfig::setEntry(const Key& key, const Entry& entry) {
    try {
        Entry& stored = entries[key];
        // This assignment can run out of memory; an existing entry then still has its old value.
        stored.description = entry.description;
        stored.value = normalized(entry.value);
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
    }
}

Entry XmlConfig::getEntry(const Key& key) {
    try {
        // A lookup with find adds no entry for an unknown key, as operator[] would. The caller
        // gets a copy, and a default Entry if the key is missing.
        const auto found = entries.find(key);
        if (found == entries.end()) return Entry();
        return found->second;
    } catch (const std::bad_alloc&) {
        logOutOfMemory();
        return Entry();
    }
}

}  // namespace lumk
