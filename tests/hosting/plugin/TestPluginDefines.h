#pragma once
// Build settings of the test VST3 plug-in, forced into JUCE's VST3 client wrapper and the processor.
// One binary serves every test bundle: the name and behaviour come from the bundle it was loaded from.

const char* orvantixTestPluginName();

#define JucePlugin_Build_VST3 1
#define JucePlugin_Build_VST 0
#define JucePlugin_Build_AU 0
#define JucePlugin_Build_AUv3 0
#define JucePlugin_Build_AAX 0
#define JucePlugin_Build_RTAS 0
#define JucePlugin_Build_Standalone 0
#define JucePlugin_Build_Unity 0
#define JucePlugin_Build_LV2 0
#define JucePlugin_Enable_ARA 0
#define JucePlugin_Name orvantixTestPluginName()
#define JucePlugin_Desc "orvantix test plug-in"
#define JucePlugin_Manufacturer "Orvantix Tests"
#define JucePlugin_ManufacturerWebsite ""
#define JucePlugin_ManufacturerEmail ""
#define JucePlugin_ManufacturerCode 0x4f727678
#define JucePlugin_PluginCode 0x4f767431
#define JucePlugin_VSTUniqueID JucePlugin_PluginCode
#define JucePlugin_Version 1.0.0
#define JucePlugin_VersionCode 0x10000
#define JucePlugin_VersionString "1.0.0"
#define JucePlugin_IsSynth 0
#define JucePlugin_WantsMidiInput 1
#define JucePlugin_ProducesMidiOutput 0
#define JucePlugin_IsMidiEffect 0
#define JucePlugin_EditorRequiresKeyboardFocus 0
#define JucePlugin_VSTNumMidiInputs 16
#define JucePlugin_VSTNumMidiOutputs 16
#define JUCE_VST3_CAN_REPLACE_VST2 0
