#pragma once

// The chat command: one request read from `in`, one answer line written to `out`.

#include "corvelle/model/LanguageModel.h"

#include <istream>
#include <ostream>

namespace corvelle
{

// Returns the exit status: 1 when the request is refused before generation, 0 once generation ran,
// whether it succeeded or failed.
int runChat (model::ModelPlatform& platform, std::istream& in, std::ostream& out);

} // namespace corvelle
