#ifndef IMPAIRMENT_H
#define IMPAIRMENT_H

// The jitter shape of a destination's test impairment, and its translation to the shape code
// of the framework's network time impairer (Qor::NetTimeImpairer).

// Of type int: a number outside the named shapes is still a value of the type, and translates
// to random like an unknown shape.
enum JitterShape_e : int
{
    JITTER_SHAPE_UNKNOWN = 0,
    JITTER_SHAPE_SQUARE = 1,
    JITTER_SHAPE_TRIANGLE = 2,
    JITTER_SHAPE_RANDOM = 3,
};

namespace Impairment
{
// 1 square, 2 triangle, 3 random; every shape but square and triangle is random.
int Translate(JitterShape_e shape);
} // namespace Impairment

#endif
