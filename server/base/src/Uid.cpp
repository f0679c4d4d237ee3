/*
 * Builds uids by joining kind and id with a dash, and splits them back at the first dash.
 */
#include "Uid.h"

std::string GetUid(const std::string& type, const std::string& id)
{
    return type + "-" + id;
}

void SplitUid(const std::string& uid, std::string& type, std::string& id)
{
    const std::string::size_type dash = uid.find('-');
    if (dash == std::string::npos)
    {
        type = uid;
        id = uid;
        return;
    }
    type = uid.substr(0, dash);
    // Everything after the first dash is the id, so "src-a-b" gives "src" and "a-b".
    id = uid.substr(dash + 1);
}

std::string GetTypeFromUid(const std::string& uid)
{
    std::string type;
    std::string id;
    SplitUid(uid, type, id);
    return type;
}
