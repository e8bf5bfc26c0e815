#include "store/store.hpp"

namespace store {

TStore Store;

}  // namespace store
