/*
 * Smallest program that links the SDK: it creates an engine, checks its type and succeeds only if
 * the version hash has 40 characters.
 */
#include <cstdio>
#include <cstring>

#include "lumk/Ovrin.h"

int main() {
    lumk::Ref<lumk::IOvrin> engine = lumk::Ref<lumk::IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    if (!engine || engine->getType() != lumk::TypeId::Ovrin) {
        std::puts("consumer: createOvrin failed");
        return 1;
    }
    std::printf("consumer: linked Ovrin SDK %s\n", lumk::getVersionString());
    return std::strlen(lumk::getVersionHash()) == 40 ? 0 : 1;
}
