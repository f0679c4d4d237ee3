#ifndef SERVER_STATUS_CLAMP_H
#define SERVER_STATUS_CLAMP_H

// Numbers of status records are clamped, never wrapped, to what the GraphQL layer carries.

#include <cstdint>

// The largest numbers the GraphQL layer carries in 64-bit (2^53 - 1) and 32-bit fields.
constexpr uint64_t GRAPHQL_MAX_BIG_INT = 9007199254740991ULL;
constexpr uint64_t GRAPHQL_MAX_UINT = 2147483647ULL;
uint64_t ConvertToGraphqlBigInt(uint64_t value);
uint64_t ConvertToGraphqlUInt(uint64_t value);

#endif
