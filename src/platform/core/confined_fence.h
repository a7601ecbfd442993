#pragma once
// The fence of the server's own places: which folders and files a walk from a user's folder
// may enter, read or change, decided by identity (device and inode), not by path text.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orv::confined {

// A file-system object as the kernel knows it, whatever path names it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const Identity&) const = default;
};
Identity IdentityOf(const struct stat& st);

// How far a folder held through a fence is reached.
enum class Reach {
  kFree,      // read and changed
  kReadOnly,  // read; nothing made, written, moved or removed in it
  kSealed,    // passed through toward a place opened below it; nothing in it read or changed
};

// The server's own places, held by identity rather than by path text: the folders (or files)
// whose content no walk through a user's folder reaches, the places below them that stay
// reachable for one caller, and every folder above a sealed place, which is never moved or
// removed. A folder held through a fence checks each folder it steps into, so a place moved,
// linked or swapped after a check is still refused: a step into a sealed folder leads on only
// toward an opened place, a sealed file is never opened, and everything in a read-only place
// is read only. Every process folder in /proc of the server's account (its own, each
// thread's, every program it started and theirs, whatever name or mount reaches them) is always
// sealed: it holds their environments and command lines. Refusals fail with ErrorCode::kForbidden.
class Fence {
 public:
  struct Place {
    std::string path;  // the server's own path, links in it followed
    Reach reach = Reach::kFree;
  };
  // A sealed folder that holds one folder per record (every session's workspace, every role's
  // knowledge): the folder named `name` in it is opened with the reach that reach_of answers
  // for the name, and stays sealed when it answers none. Asked only when a path leads into
  // such a folder, so the fence costs the same however many records there are. An opened place
  // that lies in a shelf has the shelf's reach, whatever reach it was given.
  struct Shelf {
    std::string path;  // the server's own path, links in it followed
    std::function<std::optional<Reach>(const std::string& name)> reach_of;
  };
  // Paths that do not exist are left out; an opened place is still known by its path, so a root
  // made later at that path gets its reach. kept: the server's own files, or folders whose
  // every file is the server's: each such file is sealed under any name (a hard link in a
  // user's folder). They are looked at again whenever a file with more than one name is met,
  // so a file made or written anew after the fence was built is sealed too. The files this
  // process writes its output to (its standard output and error, when they go to files) are
  // sealed as well: /proc/self/fd/1 names them, and no user reads the log.
  static std::shared_ptr<const Fence> Build(const std::vector<std::string>& sealed, const std::vector<Place>& opened,
                                            const std::vector<std::string>& kept = {},
                                            std::vector<Shelf> shelves = {});

  // The reach of the folder held at fd (opened from `path`): its own, else that of the nearest
  // folder above it that is opened or sealed (found through "..", not through the path); kFree
  // when there is none.
  Reach ReachOf(const std::string& path, int fd) const;
  // The reach of an opened place named by its path; nothing when the path names none.
  std::optional<Reach> Named(const std::string& path) const;
  // The reach after stepping from a folder of reach `from` (held at parent) into its entry
  // `name`, the folder held at fd (st its description); nothing when the step is refused.
  std::optional<Reach> Step(Reach from, int parent, const std::string& name, int fd, const struct stat& st) const;
  // A sealed file (or folder), never opened.
  bool Seals(const struct stat& st) const;
  // A sealed folder or one above a sealed place: never moved or removed.
  bool Holds(const struct stat& st) const { return pillars_.contains(IdentityOf(st)); }
  // How many places it holds by identity or by name: what building it cost.
  size_t Size() const { return sealed_.size() + ways_.size() + pillars_.size() + opened_.size() + named_.size(); }

 private:
  struct HeldShelf {
    Shelf shelf;
    std::string real;  // its path with links followed
  };
  bool Sealed(int fd, const struct stat& st) const;
  // A folder in /proc of a process of this account: its own, a thread's, a child's, by any
  // of their names.
  bool AccountProcess(int fd, const struct stat& st) const;
  // The shelf held at id, if it is one.
  const HeldShelf* ShelfAt(const Identity& id) const;
  // The shelf whose path (or real path) is the folder of path, and path's last element.
  std::optional<std::pair<const HeldShelf*, std::string>> ShelfEntryNamed(const std::string& path) const;
  // The reach of the entry of the shelf held at shelf_fd that the root `path` lies in, which is
  // the folder `entry`; nothing when the path does not name it.
  std::optional<Reach> ShelfEntryOf(const HeldShelf& shelf, int shelf_fd, const std::string& path,
                                    const Identity& entry) const;
  bool KeptNow(const Identity& id) const;
  // Whether the folder held at fd may take the reach of the opened place named `path`: never
  // a sealed folder or a shelf, and one inside a sealed place only when it is reached from that
  // place by its own names, no link on the way. A user's command may put a link where an
  // opened place stands; the place's reach must not go where the link leads.
  // real: the path's real path when the caller has it (looked up here otherwise).
  bool MayOpen(const std::string& path, int fd, const struct stat& st,
               std::optional<std::string> real = std::nullopt) const;

  std::set<Identity> sealed_;
  std::vector<std::string> kept_;
  std::optional<dev_t> proc_dev_;  // the device of /proc
  std::set<Identity> ways_;     // folders above an opened place
  std::set<Identity> pillars_;  // sealed folders and every folder above a sealed place
  std::map<Identity, Reach> opened_;
  std::map<std::string, Reach> named_;
  std::vector<std::pair<std::string, std::string>> sealed_folders_;  // path, real path; shelves too
  std::vector<HeldShelf> shelves_;
  std::map<Identity, size_t> shelf_ids_;  // index into shelves_
};

}  // namespace orv::confined
