#pragma once
// Both clients name what became of a delivery with the same five words: one mapping.
#include "transfer/Session.h"

namespace transfer {

template <typename ClientResult>
Delivery DeliveryOf(ClientResult result) {
    switch (result) {
        case ClientResult::Delivered:
            return Delivery::Delivered;
        case ClientResult::Transient:
            return Delivery::Transient;
        case ClientResult::Refused:
            return Delivery::Refused;
        case ClientResult::LocalChanged:
            return Delivery::LocalChanged;
        case ClientResult::LocalUnusable:
            return Delivery::LocalUnusable;
    }
    return Delivery::Transient;
}

}  // namespace transfer
