/*
 * Keeps settings entries in a map and logs the keys that pass through getEntry and setValue, so a
 * test can check which settings were touched and in what order. Loading and saving report failure,
 * so entries come from the setters or from put.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/ObjectBlock.h"
#include "engine/RefCountedImpl.h"
#include "lumk/Ref.h"
#include "lumk/Settings.h"

namespace ovrin_test {

// An in-memory settings provider that records the keys read and written,
// in order.
class RecordingProvider final : public lumk::PublicObjectImpl<lumk::ISettingsProvider> {
public:
    static lumk::Ref<RecordingProvider> create() {
        return lumk::Ref<RecordingProvider>::adopt(lumk::createObject<RecordingProvider>());
    }

    const char* getDefaultPath() override { return "recording.conf"; }
    bool load(const char*) override { return false; }
    bool save(const char*) override { return false; }
    // The read and written lists survive a clear.
    void clear() override { entries.clear(); }
    bool isEmpty() override { return entries.empty(); }
    void setDescription(const lumk::Key& key, const std::string& description) override {
        entries[key].description = description;
    }
    void setValue(const lumk::Key& key, const lumk::Value& value) override {
        entries[key].value = value;
        written.push_back(key);
    }
    // Replaces the whole entry and, unlike setValue, leaves no trace in written.
    void setEntry(const lumk::Key& key, const lumk::Entry& entry) override { entries[key] = entry; }
    lumk::Entry getEntry(const lumk::Key& key) override {
        // Recorded before the lookup, so a missing key is listed too, and a key read twice appears
        // twice.
        read.push_back(key);
        const auto it = entries.find(key);
        return it == entries.end() ? lumk::Entry() : it->second;
    }

    // Seeds a value without recording it: after one put and one getEntry, written is empty and
    // read holds one key.
    void put(const char* section, const char* parameter, const lumk::Value& value) {
        entries[lumk::Key(section, parameter)].value = value;
    }

    std::map<lumk::Key, lumk::Entry> entries;
    std::vector<lumk::Key> written;
    std::vector<lumk::Key> read;
};

}  // namespace ovrin_test
