#pragma once
// The unit of every numeric parameter of the built-in devices. The devices give their parameters no unit label, so
// the document takes units from here; the document test fails when a numeric parameter has no entry.

#include <JuceHeader.h>

#include <utility>
#include <vector>

namespace DevicesDoc
{
/** Per first kind: "id=unit; id=unit; ...", an empty unit for a plain number (a share, a factor, a count). */
const std::vector<std::pair<const char*, const char*>>& deviceUnits();
} // namespace DevicesDoc
