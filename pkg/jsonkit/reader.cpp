/*
 * Instantiates the parse and dump templates for nlohmann's sorted and insertion-ordered types;
 * each extern template declaration in the header needs its match here, or callers may fail to
 * link.
 */
#include "pkg/jsonkit/reader.h"

namespace pelmo::jsonkit {

template tl::expected<nlohmann::json, std::string> Parse<nlohmann::json>(std::string_view);
template tl::expected<nlohmann::ordered_json, std::string> Parse<nlohmann::ordered_json>(std::string_view);
template nlohmann::json ParseOrDiscarded<nlohmann::json>(std::string_view);
template nlohmann::ordered_json ParseOrDiscarded<nlohmann::ordered_json>(std::string_view);
template std::string Dump<nlohmann::json>(const nlohmann::json&, int);
template std::string Dump<nlohmann::ordered_json>(const nlohmann::ordered_json&, int);

}  // namespace pelmo::jsonkit
