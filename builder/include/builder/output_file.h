// output_file.h: a file that appears under its name only once it is complete.
//
// The bytes go to a new temporary file in the target's folder, named as temporary.h describes
// (created exclusively, so no link is followed): a name that fits the file system's limit however
// long the target's is, and that tells whose it is. Before it is made, the temporaries of the same
// target that dead runs left there are removed (TemporarySweep). It is marked for removal should a
// signal end the run (interrupt.h). Commit() closes it and renames it over the target;
// an OutputFile destroyed without Commit() removes the temporary and leaves an existing target as
// it was. Finish() closes the temporary early and keeps it for a later Commit(), so that many
// files can be written first and put in place together. Every error is a StreamError that names
// the target, not the temporary. A new target gets 0666 less the umask, or 0777 less the umask
// when it is a program.
//
// Renames puts many finished OutputFiles in place as one step (an install, an extraction): each
// new file takes its target's place while the old file lives on under a temporary name until
// every rename has succeeded; one failed rename puts every old file back and removes the new
// files, so that the folders are as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/interrupt.h"
#include "builder/temporary.h"
#include "compress/stream.h"

namespace pondrel {

class OutputFile final : public Stream {
  public:
    enum class Kind { Data, Program };

    // Sweeps the target's folder for itself.
    explicit OutputFile(std::string path, Kind kind = Kind::Data);
    // Shares `sweep` with the other files of a run (one listing per folder); it must outlive the
    // constructor only.
    OutputFile(std::string path, Kind kind, TemporarySweep& sweep);
    // For a run that has swept the target's folder itself (sweep.Clean(path)) and passes the
    // sweep's Writer(): touches no sweep, so that it may run on another thread than the sweep.
    OutputFile(std::string path, Kind kind, const TemporaryWriter& writer);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::size_t Read(void* buf, std::size_t n) override;
    void Write(const void* buf, std::size_t n) override;
    void Seek(std::int64_t pos) override;
    std::int64_t Position() const override;
    std::int64_t Size() const override;
    std::string Name() const override { return path_; }

    const std::string& TemporaryPath() const { return temp_; }
    // Closes the temporary file (throws StreamError when the close fails); no more writes.
    void Finish();
    // Makes the written bytes the target's contents. Throws StreamError when that fails (the
    // target is then untouched and the temporary is removed on destruction).
    void Commit();
    // On Windows, after Finish(): opens the temporary again for its rename alone (sharing
    // everything), so that Renames::Put() of a new target neither opens nor looks it up by name,
    // each a round trip to the server under Wine; Put() falls back to the renames by name when
    // this could not be done or the rename through it fails. Holds a handle until Put(), Commit()
    // or destruction: for a bounded number of files. Nothing elsewhere.
    void KeepForCommit();

  private:
    friend class Renames;
    void Create(Kind kind, TemporarySweep* sweep, const TemporaryWriter* writer);
    void CloseKept();
    [[noreturn]] void Fail(const std::string& what) const;
    // Rethrows the StreamError in flight under the target's name.
    [[noreturn]] void Rethrow(const StreamError& e) const;
    FileStream& File() const;

    std::string path_;
    std::string temp_;
    mutable std::optional<FileStream> file_;
    InterruptMark mark_;
    bool committed_ = false;
#ifdef _WIN32
    void* kept_ = nullptr;  // KeepForCommit()'s HANDLE
#endif
};

// The renames of a run, all or nothing: Put() the finished files one after the other, then Keep()
// once all are in place; destroyed before Keep(), it puts every old file back (in reverse order)
// and removes the new ones. An OutputFile given to Put() must outlive the Renames.
class Renames {
  public:
    Renames() = default;
    Renames(const Renames&) = delete;
    Renames& operator=(const Renames&) = delete;
    ~Renames();

    // Puts the temporary of `out` in the place of its target; the old file (if any) stays under a
    // temporary name until Keep(). Throws StreamError "cannot replace: REASON; every file put back
    // as it was", naming the target as a message shows it, when that fails: the earlier renames
    // are undone when the Renames goes. `fresh`: there was no file at the target when the run
    // looked (a hint that saves a call per new file; a file come since is still kept).
    void Put(std::unique_ptr<OutputFile>& out, bool fresh = false);
    struct Item {
        std::unique_ptr<OutputFile>* out;
        bool fresh = false;  // as for Put()
    };
    // Puts every item in place as Put() on each in the order given would, but on up to `threads`
    // threads (0: the CPUs this process may run on; on Windows always one) by folder: the items
    // of one folder one after another on one thread, different folders at once (a folder takes
    // one rename at a time, whatever the threads). Once a failure is known no item after it is
    // begun, every item before it is still tried, and the failure thrown is the first in the
    // order given; the renames done are undone when the Renames goes, as after Put().
    void PutMany(const std::vector<Item>& items, std::size_t threads = 0);
    // Every file is in place: the old files go.
    void Keep();

  private:
    // Kept for every file of a large setup, so it holds no copy of a path but the old file's.
    struct Done {
        std::unique_ptr<OutputFile>* out;
        std::string old;  // where a linked old file is kept
        bool exchanged;   // the old file is under the temporary's name
    };
    static void Undo(const Done& step);
    // Put() with the step recorded in `done`.
    static void PutInto(std::unique_ptr<OutputFile>& out, bool fresh, std::vector<Done>& done);

    std::vector<Done> done_;
};

}  // namespace pondrel
