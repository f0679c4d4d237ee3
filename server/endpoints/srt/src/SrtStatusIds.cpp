/*
 * Counts, under one mutex, the live records of each kind that hold an id on a stream, so
 * ClaimStatusId can report another kind already there and ReleaseStatusId can undo one claim. A
 * release naming a stream, id or kind never claimed changes nothing.
 */
#include "SrtStatusIds.h"

#include <map>
#include <mutex>

namespace Srt
{
namespace
{
std::mutex s_Mutex;
// Stream, id: the kinds publishing under it, each with its count of live records.
std::map<std::string, std::map<std::string, std::map<std::string, unsigned int>>> s_Ids;
} // namespace

std::string ClaimStatusId(const std::string& stream, const std::string& id, const std::string& kind)
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    std::map<std::string, unsigned int>& kinds = s_Ids[stream][id];
    std::string other;
    for (const auto& entry : kinds)
    {
        // The caller's own kind and kinds whose count has fallen to 0 are skipped. With several
        // other live kinds, the one last in key order is returned, e.g. live "a" and "b" gives "b"
        // to a claimer of kind "c".
        if (entry.first != kind && entry.second != 0)
        {
            other = entry.first;
        }
    }
    ++kinds[kind];
    return other;
}

void ReleaseStatusId(const std::string& stream, const std::string& id, const std::string& kind)
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    auto ids = s_Ids.find(stream);
    if (ids == s_Ids.end())
    {
        return;
    }
    auto kinds = ids->second.find(id);
    if (kinds == ids->second.end())
    {
        return;
    }
    auto count = kinds->second.find(kind);
    if (count != kinds->second.end() && --count->second == 0)
    {
        kinds->second.erase(count);
    }
    if (kinds->second.empty())
    {
        ids->second.erase(kinds);
    }
}
} // namespace Srt
