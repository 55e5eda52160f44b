/*
 * Reads the bytes of a source for the text notation. The file reader opens the working directory
 * on each call and hands it to ReadFileData, which opens the file without a lock, refuses sizes
 * above 0xFFFFFFFF, and reads the file whole. The result is swapped into the caller's vector only
 * on success. Every failure is thrown by CannotRead as error 1 naming the path, with the file
 * layer's error as its cause. The in-memory reader converts its UTF-16 text to UTF-8.
 */
#include "enterprise/common/por/parser/file_io.h"

#include <memory>

#include "core/common/file_errors.h"
#include "core/common/location.h"
#include "core/common/message_format.h"
#include "core/common/text_conversion.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"

namespace Utils {

namespace {

// Names this source for the error locations that At builds.
constexpr Common::SourceFile kSource("enterprise/common/por/parser/file_io", 0x5885574d4c2ab73);
const std::u16string kCannotReadTemplate = u"Cannot read from file '{0}'";
// Sizes above this limit, that is 4 GiB or more, are refused.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

// Never returns. Builds error 1 from the template and the path, located in ReadData at the line
// the caller passes, attaches `cause` and throws it.
[[noreturn]] void CannotRead(const std::u16string& path, uint32_t line, const Common::Error& cause)
{
    const std::u16string text = Common::FormatMessageWithArgument(kCannotReadTemplate, path);
    Common::Error error(1, text.c_str(), kSource.At("ReadData", line));
    error.AddCause(cause);
    throw error;
}

} // namespace

namespace Detail {

void ReadFileData(si_dir& directory, const std::u16string& path, std::vector<char>& bytes)
{
    // Range locks: the file is opened without a lock of its own.
    const std::unique_ptr<si_file> file(directory.OpenRead(path.c_str(), true));
    // A null file means the open failed, so the directory's error becomes the cause.
    if (!file)
        CannotRead(path, 53, directory.TakeError());
    // The file opened but carries an error; that error of its own is the cause.
    if (file->IsFailed())
        CannotRead(path, 53, file->TakeError());
    const uint64_t size = file->GetSize();
    // The size refusal is stored as the file's own error. The IsFailed check after the read then
    // reports it at the reading place, just like a read failure.
    if (file->IsClear() && size > kMaxFileSize)
        file->SetError(FileErrors::MakeFileMessageError(FileErrors::kReadFailed, FileErrors::kReadFailedText,
                                                        kSource.At("ReadData", __LINE__)));
    std::vector<char> buffer;
    if (file->IsClear()) {
        // The cast loses nothing: size is at most 0xFFFFFFFF here.
        buffer.resize(static_cast<size_t>(size));
        (void)file->Read(buffer.data(), buffer.size()); // a short read stores its own error
    }
    if (file->IsFailed())
        CannotRead(path, 60, file->TakeError());
    // Reached only on success, so after any throw the caller's vector keeps its content. The swap
    // hands the old content to buffer, which frees it.
    bytes.swap(buffer);
}

} // namespace Detail

void FileReader::ReadData(std::vector<char>& bytes)
{
    const std::unique_ptr<posix_dir> directory(OpenCurrentDir());
    Detail::ReadFileData(*directory, m_path, bytes);
}

// c_str() ends at the first U+0000, so the conversion stops there even when m_text holds more
// characters.
void InMemoryDataReader::ReadData(std::vector<char>& bytes)
{
    std::string utf8;
    (void)Common::ConvertUtf16ToUtf8(utf8, m_text.c_str(), Common::kWholeText); // never fails
    bytes.assign(utf8.begin(), utf8.end());
}

} // namespace Utils
