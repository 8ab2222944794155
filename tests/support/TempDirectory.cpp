/*
 * Makes a uniquely named folder, writes test files below it and deletes the whole tree when the
 * object goes. The constructor fixes the path once, with a closing slash, and writing and removal
 * both work from that string.
 */
#include "TempDirectory.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <QDir>

namespace testing_host {

TempDirectory::TempDirectory(Where where)
    : directory((where == Where::ReachableByOthers ? QStringLiteral("/tmp") : QDir::tempPath()) +
                "/consentry-test-XXXXXX")
{
    if (!directory.isValid()) {
        throw std::runtime_error("cannot create a temporary folder: " + directory.errorString().toStdString());
    }
    // Qt makes the folder for its owner alone, so another user could not enter it until these
    // permissions are widened.
    if (where == Where::ReachableByOthers) {
        QFile::setPermissions(directory.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                    QFileDevice::ExeOther);
    }
    // Removed below instead: Qt reads names as UTF-8 and could not remove a
    // file whose name is not, which tests make on purpose.
    directory.setAutoRemove(false);
    root = QFile::encodeName(directory.path()).toStdString() + "/";
}

TempDirectory::~TempDirectory()
{
    // Taking an error code keeps the removal from throwing out of a destructor; what cannot be
    // removed is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TempDirectory::write(const std::string& relative, const std::string& bytes) const
{
    const std::filesystem::path file = root + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a file that could not be opened, since the stream is then already in a failed
    // state.
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace testing_host
