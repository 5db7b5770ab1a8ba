#pragma once

#include <map>
#include <string>

#include "engine/RefCountedImpl.h"
#include "lumk/core/Config.h"

namespace lumk {

// Settings table read from and written to an XML file:
// <settings><section name=".."><param name=".." type=".." x=".." desc=".."/>
class XmlConfig final : public PublicObjectImpl<Config> {
public:
    XmlConfig() = default;

    using ISettingsProvider::setValue;

    const char* getDefaultPath() override;
    bool load(const char* path) override;
    bool save(const char* path) override;
    void clear() override;
    bool isEmpty() override;
    void setDescription(const Key& key, const std::string& description) override;
    void setValue(const Key& key, const Value& value) override;
    void setEntry(const Key& key, const Entry& entry) override;
    Entry getEntry(const Key& key) override;

private:
    bool readFile(const char* path);

    std::map<Key, Entry> entries;
    std::string path;
};

}  // namespace lumk
