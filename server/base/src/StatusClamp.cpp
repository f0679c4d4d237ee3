/*
 * Caps each value at its GraphQL limit; e.g. 4294967295 becomes 2147483647 as a UInt.
 */
#include "StatusClamp.h"

uint64_t ConvertToGraphqlBigInt(uint64_t value)
{
    return value > GRAPHQL_MAX_BIG_INT ? GRAPHQL_MAX_BIG_INT : value;
}

uint64_t ConvertToGraphqlUInt(uint64_t value)
{
    return value > GRAPHQL_MAX_UINT ? GRAPHQL_MAX_UINT : value;
}
