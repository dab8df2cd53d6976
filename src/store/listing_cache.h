// Folder listings kept between requests: a folder's listing is reused while
// the kernel reports no change inside that folder (inotify), so a large
// receive directory lists without touching every file again. Any entry
// created, deleted, renamed, written or touched in the folder makes the next
// call look at that entry again (only those entries, when an update function
// is given); the folder itself being moved, deleted, replaced or changed, or
// a lost event queue, makes it read the whole folder again. Folders on
// network or user-space file systems, whose remote changes the kernel can't
// report, are always read.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/share.h"

namespace vs {

using FolderRead = std::function<Listing(const std::string& folder)>;
// The listing `before` brought up to date for the entries named in `changed`
// (each may have appeared, gone, or changed).
using FolderUpdate =
    std::function<Listing(const std::string& folder, const Listing& before, const std::vector<std::string>& changed)>;

// The remembered listings and their inotify watches. One cache serves the
// whole program (start-up makes it, with the folder listings); its lock is
// never held while a folder is read.
class ListingCache {
 public:
  ListingCache();
  ~ListingCache();
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The listing of `folder`: the remembered one while nothing changed there;
  // after changes to a few named entries update(folder, remembered, names);
  // else read(folder). Both are called without any lock held.
  std::shared_ptr<const Listing> folderListing(const std::string& folder, const FolderRead& read,
                                               const FolderUpdate& update = nullptr);

  // The same for another view of the folder's entries, remembered apart under
  // `kind` (for example the sizes of every entry, folders included).
  std::shared_ptr<const Listing> folderView(const std::string& kind, const std::string& folder,
                                            const FolderRead& read, const FolderUpdate& update);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The rows of `before` whose names are not in `changed`: what an update
// keeps before it reads the changed entries again.
Listing unchangedEntries(const Listing& before, const std::vector<std::string>& changed);

}  // namespace vs
