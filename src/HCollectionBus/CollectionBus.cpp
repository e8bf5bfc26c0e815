/*
 * Creates the two shared bounded queues, each holding up to kQueueCapacity elements, that a
 * producer task and a consumer task hold jointly.
 */
#include "HCollectionBus/CollectionBus.hpp"

namespace HCollectionBus {

std::shared_ptr<DriverChan> NewDriverChan() {
    return std::make_shared<DriverChan>(kQueueCapacity);
}

std::shared_ptr<TCollectBUS> NewCollectBUS() {
    return std::make_shared<TCollectBUS>(kQueueCapacity);
}

}  // namespace HCollectionBus
