# JUCE's modules, compiled once into one static library that the program, the tests and the
# test plug-ins link. Debian's package (juce-modules-source) provides the module sources, juceaide
# and JUCE's CMake functions through its CMake package; its module targets are not linked, because
# each of them would compile the modules again into every target that uses it.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
if(NOT EXISTS ${JUCE_MODULES_DIR}/juce_core/juce_core.h)
  message(FATAL_ERROR "JUCE modules not found in ${JUCE_MODULES_DIR}: run scripts/install-deps.sh")
endif()

set(ORVANTIX_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
  juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils juce_dsp)

set(_juce_sources "")
foreach(m IN LISTS ORVANTIX_JUCE_MODULES)
  list(APPEND _juce_sources ${JUCE_MODULES_DIR}/${m}/${m}.cpp)
endforeach()

pkg_check_modules(JUCE_DEPS REQUIRED IMPORTED_TARGET
  alsa freetype2 libpng libjpeg zlib flac vorbis vorbisenc vorbisfile ogg x11 xext xinerama xrandr xcursor)

add_library(orvantix_juce STATIC ${_juce_sources})
set(_juce_defs
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_LOAD_CURL_SYMBOLS_LAZILY=1
  JUCE_ALSA=1
  JUCE_JACK=1
  JUCE_PLUGINHOST_VST3=1
  JUCE_PLUGINHOST_VST=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_PLUGINHOST_AU=0
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_DONT_DECLARE_PROJECTINFO=1
  JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)
foreach(m IN LISTS ORVANTIX_JUCE_MODULES)
  list(APPEND _juce_defs JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()
target_compile_definitions(orvantix_juce PUBLIC ${_juce_defs} $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1> $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)
target_include_directories(orvantix_juce SYSTEM PUBLIC
  ${JUCE_MODULES_DIR}
  ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK)
target_include_directories(orvantix_juce INTERFACE ${CMAKE_SOURCE_DIR}/cmake/juce)
target_compile_options(orvantix_juce PRIVATE -w)
target_link_libraries(orvantix_juce PUBLIC PkgConfig::JUCE_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)

# The name other JACK clients see; set on the one module that reads it, so nothing else recompiles.
set_source_files_properties(${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp
  PROPERTIES COMPILE_DEFINITIONS "JUCE_JACK_CLIENT_NAME=\"orvantix-host\"")
