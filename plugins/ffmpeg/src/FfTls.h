#ifndef FF_TLS_H
#define FF_TLS_H

// How the media plug-in checks its TLS peers (https playlists, segments and keys, rtmps): every
// connection verifies the peer's certificate chain and that the certificate names the host of
// the URL. The trusted authorities are the system's store, or, when the environment variable
// QOR_TLS_CA_FILE names a PEM file, that file alone (a private CA; to trust both, name a file
// holding both). The variable is read at each connection; the server's environment is fixed
// at its start. A file that cannot be read trusts nothing: every TLS peer is refused, and one
// line says so.

#include <string>

struct AVDictionary;

namespace FfTls
{
constexpr const char* CA_FILE_VARIABLE = "QOR_TLS_CA_FILE";

// The CA file to use instead of the system store; empty for the system store.
std::string CaFile();

// Adds the verification options to the options of one connection (they reach the media
// library's TLS layer through http, crypto and rtmp).
void AddVerification(AVDictionary** options);
} // namespace FfTls

#endif
