/*
 * Reads the objpatcher tool's single input unit, either from command-line text or from a file that
 * text names, through the unit construction text format. ReadInput picks an in-memory or a file
 * data reader and lets the format fill a ReadProgress while it builds the unit. When no unit
 * results, it turns that progress into the message of a kNullUnit error.
 */
#include "enterprise/common/dml/tools/objpatcher/input.h"

#include "core/common/error.h"
#include "core/common/message_catalogue.h"
#include "core/common/message_format.h"
#include "core/common/number_text.h"
#include "core/common/text_conversion.h"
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
    // For example, ".Nil().End() .End() .Composite()" has a stray End but still one unit open, so
    // it falls through to the incomplete text with 4 statements and 1 open.
    if (progress.open == 0 && progress.strayEnd != 0)
        return Common::FormatMessage(Common::GetMessageText(ToolErrors::kExtraEndText),
                                     {Common::ToDecimalText(progress.strayEnd)});
    return Common::FormatMessage(Common::GetMessageText(ToolErrors::kIncompleteInputText),
                                 {Common::ToDecimalText(progress.statements), Common::ToDecimalText(progress.open)});
}

} // namespace

std::shared_ptr<Por::Construction::Unit> ReadInput(const InputChoice& input,
                                                   const Por::Construction::UnitFactory& factory)
{
    // The value is converted from UTF-8 once and serves either as the text itself or as the file
    // path.
    const std::u16string value = Common::FromUtf8(input.value);
    std::unique_ptr<Utils::DataReader> reader;
    if (input.isText) {
        reader = std::make_unique<Utils::InMemoryDataReader>(value);
    } else {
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
