// corvelle with the deterministic test double in place of the platform's model layer, so that the
// program tests can drive a chat through generation.

#include "DeterministicModel.h"
#include "corvelle/Corvelle.h"

int main (int argc, char* argv[])
{
    corvelle::model::DeterministicModelPlatform platform;
    return corvelle::runCorvelleProcess (argc, argv, platform);
}
