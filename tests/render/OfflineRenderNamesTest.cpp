/*
 * Checks that names built from free text stay plain file names in the folder they were meant for.
 * Text is cleaned into a file stem, the default freeze and bounce files combine a track id and a
 * number inside fixed temp folders, and the stems of one render are kept apart through a set of
 * used names. Each call reads and extends that set, so the order of the calls decides which track
 * gets the plain name.
 */
#include "render/OfflineRenderNames.h"

#include <gtest/gtest.h>

TEST (OfflineRenderNames, StemsKeepOrdinaryTextAndLoseEverythingThatMakesAPath)
{
    struct Case { const char* in; const char* out; };
    // Separators and reserved characters become one underscore each, but a run of two or more dots
    // becomes a single one: "../../etc/x" starts with four underscores, from dots, slash, dots,
    // slash. A single dot stays, as in "take.1", and blank text falls back to "Track".
    for (const auto& c : { Case { "  a/b:c  ", "a_b_c" }, Case { "   ", "Track" }, Case { "", "Track" },
                           Case { "Bass DI", "Bass DI" }, Case { "take.1", "take.1" }, Case { "..", "_" },
                           Case { "../../etc/x", "____etc_x" }, Case { "a\\b*?\"<>|", "a_b______" },
                           Case { "tab\there\nline", "tab_here_line" }, Case { "v...2", "v_2" }, Case { "Grüße", "Grüße" } })
    {
        SCOPED_TRACE (c.in);
        EXPECT_EQ (OfflineRender::sanitizeFileStem (juce::String::fromUTF8 (c.in)), juce::String::fromUTF8 (c.out));
    }
}

TEST (OfflineRenderNames, DefaultTrackFilesStayInTheirFolder)
{
    // TMPDIR names it, as the tests run.
    const auto temp = juce::File (juce::SystemStats::getEnvironmentVariable ("TMPDIR", "/tmp"));
    const auto freeze = OfflineRender::defaultTrackRenderFile (1, "t1", 1700000000123);
    EXPECT_EQ (freeze, temp.getChildFile ("orvantix-freeze/freeze_t1_1700000000123.wav"));
    // The folder has to exist once the call returns, because the file is created in it later.
    EXPECT_TRUE (freeze.getParentDirectory().isDirectory());
    EXPECT_EQ (OfflineRender::defaultTrackRenderFile (2, "t1", 5), temp.getChildFile ("orvantix-bounce/bip_t1_5.wav"));

    for (const char* hostile : { "../../../home/u/x", "x/../../..", "/etc/passwd", "..", "a\nb", "\\..\\..\\win" })
    {
        SCOPED_TRACE (hostile);
        for (const int destination : { 1, 2 })
        {
            const auto file = OfflineRender::defaultTrackRenderFile (destination, hostile, 42);
            EXPECT_EQ (file.getParentDirectory(), temp.getChildFile (destination == 1 ? "orvantix-freeze" : "orvantix-bounce"));
            EXPECT_FALSE (file.getFileName().containsAnyOf ("/\\\n"));
            EXPECT_FALSE (file.getFileName().contains (".."));
        }
    }
}

// Stem names within one render: the track's name, then name and id, then numbered; text that would make a path is
// cleaned in the base and in every candidate.
TEST (OfflineRenderNames, StemPathsAreUniqueWithinARender)
{
    const juce::File folder ("/stems");
    struct Track { const char* name; const char* id; const char* file; };
    const Track tracks[] = {
        { "Bass", "t1", "Export_Bass.wav" },
        { "Bass", "t2", "Export_Bass_t2.wav" },
        { "", "t3", "Export_Track.wav" },
        { "Bass", "  ", "Export_Bass_dup.wav" },
        { "Bass", "t2", "Export_Bass_2.wav" },
        { "Bass", "t9", "Export_Bass_t9.wav" },
        { "Bass", "t2", "Export_Bass_3.wav" },
        { "a/b", "../x", "Export_a_b.wav" },
        { "a/b", "../x", "Export_a_b_.._x.wav" },
    };
    // Carried from row to row: the fifth row finds Export_Bass.wav and Export_Bass_t2.wav taken
    // and gets _2, and the seventh finds _2 taken as well and gets _3.
    std::set<juce::String> used;
    for (const auto& t : tracks)
    {
        SCOPED_TRACE (t.file);
        const auto f = OfflineRender::uniqueStemPath (folder, "Export", t.name, t.id, ".wav", used);
        EXPECT_EQ (f.getParentDirectory(), folder);
        // The expected name of the last row only marks the case: its dots must be gone, and the
        // exact spelling is left open.
        if (juce::String (t.file).contains (".."))
            EXPECT_FALSE (f.getFileName().contains ("..")) << f.getFileName();
        else
            EXPECT_EQ (f.getFileName(), t.file);
    }
    EXPECT_EQ (used.size(), std::size (tracks));
    EXPECT_EQ (OfflineRender::uniqueStemPath (folder, "  a/b ", "x", "i", ".aiff", used).getFileName(), "a_b_x.aiff");
}
