#pragma once
// A protobuf wire encoder of a few lines, written from the field tables alone, so that tests can
// build records the way an independent client would and compare them with what the generated
// classes write.

#include <cstdint>
#include <string>

namespace WireBytes {

class Writer {
public:
    Writer& Varint(uint64_t v)
    {
        while (v >= 0x80) {
            m_Bytes.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        m_Bytes.push_back(static_cast<char>(v));
        return *this;
    }
    Writer& Tag(uint32_t field, uint32_t wireType) { return Varint((uint64_t{field} << 3) | wireType); }
    // uint32, uint64, bool and non-negative enums.
    Writer& U(uint32_t field, uint64_t v) { return Tag(field, 0).Varint(v); }
    // int32 and enums: negative numbers are sign-extended to ten bytes.
    Writer& I(uint32_t field, int64_t v) { return Tag(field, 0).Varint(static_cast<uint64_t>(v)); }
    Writer& S(uint32_t field, const std::string& v)
    {
        Tag(field, 2).Varint(v.size());
        m_Bytes += v;
        return *this;
    }
    Writer& M(uint32_t field, const Writer& sub) { return S(field, sub.m_Bytes); }
    Writer& Packed(uint32_t field, std::initializer_list<uint64_t> values)
    {
        Writer body;
        for (uint64_t v : values) {
            body.Varint(v);
        }
        return M(field, body);
    }
    const std::string& Bytes() const { return m_Bytes; }

private:
    std::string m_Bytes;
};

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

} // namespace WireBytes
