/*
 * Maps jitter shapes to the impairer's shape codes, sending unnamed values to random.
 */
#include "Impairment.h"

namespace Impairment
{
int Translate(JitterShape_e shape)
{
    switch (static_cast<int>(shape))
    {
    case 1:
        return 1;
    case 2:
        return 2;
    default:
        return 3;
    }
}
} // namespace Impairment
