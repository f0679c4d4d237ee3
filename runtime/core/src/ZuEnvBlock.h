#ifndef ZU_ENV_BLOCK_H
#define ZU_ENV_BLOCK_H

// A set of NAME=value entries, filled from the process environment, a file of lines, a text or
// an environment block, and written out as such a block (entries "NAME=value\0" one after
// another, then one more "\0").
#include <map>
#include <string>

namespace Zu
{

class CEnvBlock
{
public:
    // With true, the process environment is read in.
    explicit CEnvBlock(bool readEnvironment = false);
    // One entry per line of the file; a file that cannot be read whole gives no entries.
    explicit CEnvBlock(const char* path);
    // One entry per line of the zero-terminated text.
    explicit CEnvBlock(unsigned char* text);
    ~CEnvBlock();

    // The value (up to its first zero byte), or `defaultValue` when the name is absent.
    std::string GetValue(const std::string& name, const std::string& defaultValue) const;
    // Adds or replaces; an empty name or an empty value changes nothing.
    void SetValue(const std::string& name, const std::string& value);
    // True, whether or not there was such an entry.
    bool RemoveItem(std::string name);
    void EmptyList();

    // "NAME=value": the name is what precedes the first "=", the value what follows it, blanks
    // included. A text without "=" gives no entry.
    void SplitAdd(const std::string& entry);

    // Every piece between separators through SplitAdd.
    void Deserialize(const std::string& text, char separator);
    // A list of zero-terminated entries ended by a null pointer (the form of `environ`).
    void Deserialize(char** list);
    // A block of zero-terminated entries ended by an empty entry.
    void Deserialize(char* block);

    // Writes the block form of all entries in name order; nothing at all when there are none.
    // The destination must hold GetSerializedSize() bytes.
    void Serialize(char* destination) const;
    // The bytes Serialize writes: name + value + 2 per entry, plus 1; 0 without entries.
    unsigned long GetSerializedSize() const;

private:
    std::map<std::string, std::string> m_Entries;
};

} // namespace Zu

#endif
