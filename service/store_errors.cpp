/*
 * Builds the store's errors: object-exists and not-found ones from their catalogue texts, failures
 * as "DML store: " plus a detail, and catalogue messages filled with UTF-8 arguments.
 */
#include "service/store_errors.h"

#include <string>

#include "core/common/message_catalogue.h"
#include "core/common/message_format.h"
#include "core/common/text_conversion.h"

namespace Service {

Common::Error MakeStoreError(unsigned code, Common::Location location) noexcept
{
    // Any code but kObjectExists gets the not-found text.
    return Common::Error(code, Common::GetMessageText(code == kObjectExists ? kObjectExistsText : kObjectNotFoundText),
                         location);
}

Common::Error MakeStoreFailure(const char* detail, Common::Location location)
{
    return Common::Error(kStoreFailed, (std::string("DML store: ") + detail).c_str(), location);
}

Common::Error MakeCatalogueError(unsigned code, unsigned key, const std::vector<std::string>& arguments,
                                 Common::Location location)
{
    std::vector<std::u16string> texts;
    // Converted in order, so the first argument fills {0}, the second {1}.
    for (const std::string& argument : arguments)
        texts.push_back(Common::FromUtf8(argument.c_str()));
    return Common::Error(code, Common::FormatMessage(Common::GetMessageText(key), texts).c_str(), location);
}

} // namespace Service
