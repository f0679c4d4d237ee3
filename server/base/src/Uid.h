#ifndef SERVER_UID_H
#define SERVER_UID_H

// Uids name sources and destinations as "<record kind>-<record id>". A kind never holds a "-"
// but an id may (UUIDs do), so a uid is split at its first "-".

#include <string>

std::string GetUid(const std::string& type, const std::string& id);
// Without any "-" both parts become the whole uid.
void SplitUid(const std::string& uid, std::string& type, std::string& id);
std::string GetTypeFromUid(const std::string& uid);

#endif
