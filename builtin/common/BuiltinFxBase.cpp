/*
 * Gives the built-in devices their shared plumbing: default or device-chosen buses fixed at
 * construction, a generic editor, and state calls that pass the processor itself to the built-in
 * state helpers.
 */
#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinState.h"

BuiltinFxBase::BuiltinFxBase (juce::String displayName)
    : BuiltinFxBase (std::move (displayName),
                     BusesProperties()
                         .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

BuiltinFxBase::BuiltinFxBase (juce::String displayName, const BusesProperties& buses)
    : juce::AudioProcessor (buses), name (std::move (displayName))
{
}

juce::AudioProcessor::BusesProperties BuiltinFxBase::sidechainBuses()
{
    // Bus order sets channel order: the main input stays on channels 0-1 of the process buffer,
    // and an enabled sidechain follows on 2-3.
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

juce::AudioProcessorEditor* BuiltinFxBase::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

void BuiltinFxBase::getStateInformation (juce::MemoryBlock& destData)
{
    writeBuiltinState (*this, destData);
}

void BuiltinFxBase::setStateInformation (const void* data, int sizeInBytes)
{
    readBuiltinState (*this, data, sizeInBytes);
}

bool BuiltinFxBase::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return stereoLayoutOk (layout);
}

void BuiltinMidiFxBase::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // The virtual call reaches the derived effect's reset(), and comes after the rate is stored so
    // that reset() can use the new value.
    reset();
}
