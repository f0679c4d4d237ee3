#ifndef TS_ANALYZER_UID_H
#define TS_ANALYZER_UID_H

// Uids of the analysed sources and destinations: record kind, "-", record id. A kind never
// holds a "-" while an id may, so a uid is split at its first "-".

#include <string>

namespace TsAnalyzerUid
{
inline std::string Make(const std::string& type, const std::string& id)
{
    return type + "-" + id;
}

// The record kind of a uid; the whole uid when it holds no "-".
inline std::string Kind(const std::string& uid)
{
    const std::string::size_type dash = uid.find('-');
    return dash == std::string::npos ? uid : uid.substr(0, dash);
}
} // namespace TsAnalyzerUid

#endif
