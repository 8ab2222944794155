// A directory that exists for one test and is removed with everything in it.
#ifndef CONSENTRY_TESTS_TEMPDIRECTORY_H
#define CONSENTRY_TESTS_TEMPDIRECTORY_H

#include <string>

#include <QTemporaryDir>

namespace testing_host {

class TempDirectory {
public:
    // Private: in $TMPDIR, which may be closed to everyone but its owner.
    // ReachableByOthers: in /tmp, which every user may pass through (for a
    // test that runs a program as another user), made 0755.
    enum class Where { Private, ReachableByOthers };
    explicit TempDirectory(Where where = Where::Private);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // Ends in '/'.
    const std::string& path() const { return root; }
    // Writes `bytes` to path() + relative, creating the folders on the way.
    void write(const std::string& relative, const std::string& bytes) const;

private:
    QTemporaryDir directory;
    std::string root;
};

}  // namespace testing_host

#endif
