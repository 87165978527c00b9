/*
 * Runs corvelle on the system's model platform, which outlives the run.
 */
#include "corvelle/Corvelle.h"
#include "corvelle/model/SystemLanguageModel.h"

int main (int argc, char* argv[])
{
    corvelle::model::SystemModelPlatform platform;
    return corvelle::runCorvelleProcess (argc, argv, platform);
}
