#include "enterprise/common/dml/tools/objpatcher/input.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/common/error.h"
#include "core/common/file_errors.h"
#include "core/common/message_catalogue.h"
#include "core/common/message_format.h"
#include "core/common/number_text.h"
#include "core/common/text_conversion.h"
#include "core/file/unix/file_error.h"
#include "core/file/unix/file_name_conversion.h"
#include "core/file/unix/posix_dir.h"
#include "enterprise/common/dml/tools/objpatcher/tool_errors.h"
#include "enterprise/common/dml/tools/objpatcher/tool_locations.h"
#include "enterprise/common/por/parser/unit_construction_format.h"
#include "enterprise/common/por/por_errors.h"

namespace Objpatcher {

namespace {

// Why a read that closed no unit has none: no statement at all, an End too
// many after the last unit (when every unit it opened is closed), or the
// units still open.
std::u16string IncompleteInputText(const Utils::ReadProgress& progress)
{
    if (progress.statements == 0)
        return Common::GetMessageText(ToolErrors::kEmptyInputText);
    if (progress.open == 0 && progress.strayEnd != 0)
        return Common::FormatMessage(Common::GetMessageText(ToolErrors::kExtraEndText),
                                     {Common::ToDecimalText(progress.strayEnd)});
    return Common::FormatMessage(Common::GetMessageText(ToolErrors::kIncompleteInputText),
                                 {Common::ToDecimalText(progress.statements), Common::ToDecimalText(progress.open)});
}

// A folder given as the input file opens for reading like a file, and its
// read then fails without a reason; it is named as a folder instead, with the
// path as the reader resolves it (against the working directory the file
// layer took). The outer error is the reader's (file_io.cpp), the cause as
// the file layer's for a missing file: the path, then the system's reason.
void RefuseFolder(const std::u16string& path)
{
    const std::string name = UnicodeToNativeName(path.c_str());
    if (!path.empty() && name.empty())
        return; // no native form: the reader names that
    const std::unique_ptr<posix_dir> directory(OpenCurrentDir());
    const std::string native = !name.empty() && name[0] == '/' ? name : directory->GetNativePath() + "/" + name;
    struct stat status
    {
    };
    if (::stat(native.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return; // anything else is the reader's to read or to refuse
    const std::u16string text = Common::FormatMessageWithArgument(u"Cannot read from file '{0}'", path);
    Common::Error error(1, text.c_str(), kMainSource.At("ReadInput", __LINE__));
    error.AddCause(MakeFileError(EISDIR, FileErrors::kOpenFailed, FileErrors::kOpenFailedText, native.c_str(), nullptr,
                                 kMainSource.At("ReadInput", __LINE__)));
    Common::ThrowError(error);
}

} // namespace

std::shared_ptr<Por::Construction::Unit> ReadInput(const InputChoice& input,
                                                   const Por::Construction::UnitFactory& factory)
{
    const std::u16string value = Common::FromUtf8(input.value);
    std::unique_ptr<Utils::DataReader> reader;
    if (input.isText) {
        reader = std::make_unique<Utils::InMemoryDataReader>(value);
    } else {
        RefuseFolder(value);
        reader = std::make_unique<Utils::FileReader>(value);
    }
    std::shared_ptr<Por::Construction::Unit> unit;
    Utils::ReadProgress progress;
    {
        Utils::UnitConstructionFormat format;
        unit = format.Read(*reader, factory, progress);
    }
    if (!unit) {
        const std::u16string text = IncompleteInputText(progress);
        Common::ThrowError(Common::Error(PorErrors::kNullUnit, text.c_str(), kMainSource.At("ReadInput", __LINE__)));
    }
    return unit;
}

} // namespace Objpatcher
