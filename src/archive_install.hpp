// Installing a game from an archive: the staged archive and the three archive commands.
#pragma once

#include <mutex>

namespace launcher_lib {
struct App;
}

namespace launcher_lib::archive_install {

// At most one staged archive.
struct PendingArchive {
  std::mutex mutex;
};

}  // namespace launcher_lib::archive_install
