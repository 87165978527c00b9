/*
 * Turns the system version and the state of the model into one optional reason text, and prints it
 * as the availability answer. The chat command makes the same check before it generates, so both
 * refuse with the same words.
 */
#include "corvelle/Availability.h"

#include "corvelle/Answer.h"

namespace corvelle
{

std::optional<std::string> unavailableReason (model::ModelPlatform& platform)
{
    if (! platform.isOperatingSystemAtLeast ({ 26, 0, 0 }))
        return ReasonText::systemTooOld;

    const auto availability = platform.defaultModelAvailability();
    if (availability.available)
        return std::nullopt;

    // The named reasons return from inside the switch; `other` leaves it and goes on to the
    // description.
    switch (availability.reason)
    {
        case model::UnavailableReason::deviceNotEligible: return ReasonText::deviceNotEligible;
        case model::UnavailableReason::appleIntelligenceNotEnabled: return ReasonText::appleIntelligenceNotEnabled;
        case model::UnavailableReason::modelNotReady: return ReasonText::modelNotReady;
        case model::UnavailableReason::other: break;
    }
    if (! availability.description.empty())
        return availability.description;
    return ReasonText::other;
}

int runAvailability (model::ModelPlatform& platform, std::ostream& out)
{
    if (const auto reason = unavailableReason (platform))
        emit ({ { "available", false }, { "reason", *reason } }, out);
    else
        emit ({ { "available", true } }, out);
    return 0;
}

} // namespace corvelle
