/*
 * Stores a data directory and a settings provider on top of the reference-counted base.
 */
#pragma once

#include <string>

#include "engine/RefCountedImpl.h"
#include "lumk/Ref.h"
#include "lumk/Settings.h"

namespace lumk {

// Base of the engine and every factory.
template <class I>
class FactoryImpl : public PublicObjectImpl<I> {
public:
    // Null becomes an empty string, since a std::string cannot be assigned from a null pointer.
    void setDataDirectory(const char* path) override { m_dataDirectory = path ? path : ""; }
    // Points into m_dataDirectory, so a later setDataDirectory can invalidate it.
    const char* getDataDirectory() override { return m_dataDirectory.c_str(); }

    void setSettingsProvider(ISettingsProvider* provider) override {
        // Holds a reference of its own, so createOvrin can drop its Ref afterwards.
        m_settingsProvider = Ref<ISettingsProvider>::acquire(provider);
    }
    ISettingsProvider* getSettingsProvider() override { return m_settingsProvider.get(); }

protected:
    std::string m_dataDirectory;
    Ref<ISettingsProvider> m_settingsProvider;
};

}  // namespace lumk
