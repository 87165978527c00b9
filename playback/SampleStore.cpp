#include "playback/SampleStore.h"

namespace SampleStore
{

std::vector<std::shared_ptr<Asset>> Store::snapshotAssets()
{
    std::lock_guard<std::mutex> guard (mutex);
    return assets;
}

void Store::clear()
{
    std::vector<std::shared_ptr<Asset>> released;
    {
        std::lock_guard<std::mutex> guard (mutex);
        released.swap (assets);
    }
}

} // namespace SampleStore
