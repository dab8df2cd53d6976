// Folder listings kept between requests: a folder's listing is reused while
// the kernel reports no change inside that folder (inotify), so a large
// receive directory lists without touching every file again. Any entry
// created, deleted, renamed, written or touched in the folder, the folder
// itself being moved, deleted or replaced, or a lost event queue makes the
// next call read the folder again. Folders on network or user-space file
// systems, whose remote changes the kernel can't report, are always read.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "store/share.h"

namespace vs {

// The listing of `folder`: the remembered one while nothing changed there,
// else read(folder) (called without any lock held).
std::shared_ptr<const Listing> cachedFolderListing(const std::string& folder,
                                                   const std::function<Listing(const std::string&)>& read);

// Forgets every remembered listing and watch (tests).
void resetListingCacheForTesting();

}  // namespace vs
