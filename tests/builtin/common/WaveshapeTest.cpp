// The fold-back curve against its closed form: a reflection at ±1 repeated at most n times, then
// the range limit.

#include "builtin/common/BuiltinWaveshape.h"

#include <gtest/gtest.h>

TEST (BuiltinWaveshape, FoldBackReflectsAtMostNTimesThenHolds)
{
    struct Case { float u; int reflections; float expected; };
    const Case cases[] = {
        { 0.3f, 4, 0.3f },   { 1.0f, 4, 1.0f },    { -1.0f, 4, -1.0f }, { 1.5f, 4, 0.5f },  { -1.5f, 4, -0.5f },
        { 2.5f, 4, -0.5f },  { 3.5f, 8, -0.5f },   { 9.0f, 4, 1.0f },   // −7, 5, −3, 1
        { 11.0f, 4, 1.0f },  // −9, 7, −5, 3, then held to 1
        { -11.0f, 4, -1.0f }, { 11.0f, 8, -1.0f }, // eight: −9, 7, −5, 3, −1
        { 5.0f, 0, 1.0f },   { 0.25f, 0, 0.25f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (BuiltinWaveshape::foldBack (c.u, c.reflections), c.expected) << c.u << " " << c.reflections;
}
