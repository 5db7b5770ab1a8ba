/*
 * Prints the SDK's version, build details and data directory, then the settings the engine works
 * with. Section and parameter names come from parsing the settings file with pugixml, while each
 * value is asked of the engine's provider and formatted by its type tag. Missing settings only
 * shorten the printout, since the stage reports success on every path.
 */
#include <cstdio>

#include <pugixml.hpp>

#include "Sample.h"

namespace sample {
namespace {

// The type tag decides which member of data is read and how many elements of it, so a new type
// needs its own case here. Until it has one, it prints as "(undefined)".
void printValue(const lumk::Value& v) {
    using V = lumk::Value;
    switch (v.type) {
        case V::Int1: std::printf("%d", v.data.i[0]); break;
        case V::Int2: std::printf("%d %d", v.data.i[0], v.data.i[1]); break;
        case V::Int3: std::printf("%d %d %d", v.data.i[0], v.data.i[1], v.data.i[2]); break;
        case V::Int4: std::printf("%d %d %d %d", v.data.i[0], v.data.i[1], v.data.i[2], v.data.i[3]); break;
        case V::Float1: std::printf("%g", double(v.data.f[0])); break;
        case V::Float2: std::printf("%g %g", double(v.data.f[0]), double(v.data.f[1])); break;
        case V::Float3: std::printf("%g %g %g", double(v.data.f[0]), double(v.data.f[1]), double(v.data.f[2])); break;
        case V::Float4:
            std::printf("%g %g %g %g", double(v.data.f[0]), double(v.data.f[1]), double(v.data.f[2]),
                        double(v.data.f[3]));
            break;
        case V::String: std::printf("\"%s\"", v.data.text); break;
        default: std::printf("(undefined)"); break;
    }
}

}  // namespace

bool runEngineStage(Context& context) {
    const lumk::Version version = lumk::getVersion();
    std::printf("Ovrin SDK %s (%u.%u.%u)\n", lumk::getVersionString(), version.major, version.minor, version.patch);
    std::printf("Revision:   %s\n", lumk::getVersionHash());
    std::printf("Build:      %s\n", lumk::getBuildInfo());
    std::printf("Data:       %s\n", context.engine->getDataDirectory());

    lumk::ISettingsProvider* settings = context.engine->getSettingsProvider();
    if (!settings) {
        std::printf("Settings:   none (built-in defaults)\n");
        return true;
    }
    std::printf("Settings:   %s\n", settings->getDefaultPath());
    // The provider cannot be enumerated: take the keys from the file itself
    // and ask the provider for what it read under each.
    pugi::xml_document document;
    // An unreadable or malformed file ends the listing but not the run.
    if (!document.load_file(settings->getDefaultPath())) return true;
    // pugixml returns an empty node for a missing "settings" element, so the loop simply does not
    // run; a missing name attribute likewise reads as an empty string.
    for (pugi::xml_node section : document.child("settings").children("section")) {
        std::printf("  [%s]\n", section.attribute("name").value());
        for (pugi::xml_node param : section.children("param")) {
            std::printf("    %-28s = ", param.attribute("name").value());
            // The provider is asked with the same section and parameter pair, so the line shows
            // what it holds, not the raw text of the file.
            printValue(settings->getValue(section.attribute("name").value(), param.attribute("name").value()));
            std::printf("\n");
        }
    }
    return true;
}

}  // namespace sample
