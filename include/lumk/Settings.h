/*
 * Addresses typed settings by a section and parameter pair and passes them through an abstract
 * provider. A Value is a small tagged union built by the make functions, which set payload and
 * type together; readers test the type with is() and then use the matching accessor. An Entry adds
 * a description to a value. The provider's non-virtual helpers build the Key and forward to the
 * virtual calls, so an implementation supplies only the virtual ones.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "lumk/RefCounted.h"

namespace lumk {

// A setting's address: section then parameter, compared as unsigned bytes.
struct Key {
    std::string section;
    std::string parameter;

    Key() = default;
    // A null pointer becomes an empty string, since constructing std::string from null is
    // undefined.
    Key(const char* s, const char* p) : section(s ? s : ""), parameter(p ? p : "") {}
    Key(std::string s, std::string p) : section(std::move(s)), parameter(std::move(p)) {}

    // Strict ordering that agrees with operator==, so a Key can serve in an ordered map. The
    // parameter decides only within equal sections: ("a", "z") sorts before ("b", "a").
    bool operator<(const Key& o) const {
        // std::string compares chars as unsigned through char_traits<char>.
        const int c = section.compare(o.section);
        if (c != 0) return c < 0;
        return parameter.compare(o.parameter) < 0;
    }
    bool operator==(const Key& o) const { return section == o.section && parameter == o.parameter; }
};

// A typed value: 16 bytes of payload, then the type code.
struct Value {
    enum Type : int32_t {
        Undefined = 0,
        Int1 = 1,
        Int2 = 2,
        Int3 = 3,
        Int4 = 4,
        Float1 = 5,
        Float2 = 6,
        Float3 = 7,
        Float4 = 8,
        String = 9,
    };
    static constexpr size_t kMaxStringLength = 15;

    union {
        int32_t i[4];
        float f[4];
        char text[16];
    } data;
    int32_t type;

    // Zeroing the whole payload leaves unused components at 0 and makes the text of an Undefined
    // value an empty, terminated string.
    Value() : type(Undefined) { std::memset(&data, 0, sizeof(data)); }

    static Value makeInt(int32_t x) { return ints(Int1, x, 0, 0, 0); }
    static Value makeInt2(int32_t x, int32_t y) { return ints(Int2, x, y, 0, 0); }
    static Value makeInt3(int32_t x, int32_t y, int32_t z) { return ints(Int3, x, y, z, 0); }
    static Value makeInt4(int32_t x, int32_t y, int32_t z, int32_t w) { return ints(Int4, x, y, z, w); }
    static Value makeFloat(float x) { return floats(Float1, x, 0, 0, 0); }
    static Value makeFloat2(float x, float y) { return floats(Float2, x, y, 0, 0); }
    static Value makeFloat3(float x, float y, float z) { return floats(Float3, x, y, z, 0); }
    static Value makeFloat4(float x, float y, float z, float w) { return floats(Float4, x, y, z, w); }
    // A text of more than 15 bytes does not fit the payload: the result is
    // then Undefined rather than a cut or overrun text.
    static Value makeString(const char* s) {
        Value v;
        if (!s) return v;
        const size_t n = std::strlen(s);
        // 15 bytes plus the terminator fill the 16-byte payload exactly. The length counts bytes,
        // so multi-byte characters use up the limit sooner.
        if (n > kMaxStringLength) return v;
        std::memcpy(v.data.text, s, n);
        v.data.text[n] = '\0';
        v.type = String;
        return v;
    }

    // The mask keeps the index within the four components by wrapping: 4 reads component 0 and -1
    // reads component 3. The type is not checked here.
    int32_t asInt(int index = 0) const { return data.i[index & 3]; }
    float asFloat(int index = 0) const { return data.f[index & 3]; }
    // Call it only after is(String): numeric payloads share these bytes and need not contain a
    // terminator. The pointer refers into this Value and lives no longer than it does.
    const char* asString() const { return data.text; }
    bool is(Type t) const { return type == t; }

private:
    static Value ints(Type t, int32_t x, int32_t y, int32_t z, int32_t w) {
        Value v;
        v.data.i[0] = x;
        v.data.i[1] = y;
        v.data.i[2] = z;
        v.data.i[3] = w;
        v.type = t;
        return v;
    }
    static Value floats(Type t, float x, float y, float z, float w) {
        Value v;
        v.data.f[0] = x;
        v.data.f[1] = y;
        v.data.f[2] = z;
        v.data.f[3] = w;
        v.type = t;
        return v;
    }
};
// Four 4-byte components plus the 4-byte type code, with no padding.
static_assert(sizeof(Value) == 20, "Value is 16 bytes of payload and the type");

struct Entry {
    Value value;
    std::string description;
};

// Typed settings addressed by section and parameter.
class LUMK_INTERFACE ISettingsProvider : public IObject {
public:
    static constexpr uint32_t kTypeId = TypeId::SettingsProvider;

    virtual const char* getDefaultPath() = 0;
    virtual bool load(const char* path) = 0;
    virtual bool save(const char* path = nullptr) = 0;
    virtual void clear() = 0;
    virtual bool isEmpty() = 0;
    virtual void setDescription(const Key& key, const std::string& description) = 0;
    virtual void setValue(const Key& key, const Value& value) = 0;
    virtual void setEntry(const Key& key, const Entry& entry) = 0;
    virtual Entry getEntry(const Key& key) = 0;

    // Helpers compiled into the calling library.
    Value getValue(const char* section, const char* parameter) { return getValue(Key(section, parameter)); }
    // Copies the value out of the temporary Entry, so the result stays valid after the call; the
    // description is dropped.
    Value getValue(const Key& key) { return getEntry(key).value; }
    void setValue(const char* section, const char* parameter, const Value& value) {
        setValue(Key(section, parameter), value);
    }

protected:
    virtual ~ISettingsProvider() = default;
};

}  // namespace lumk
