// "getCitation": one item rendered as BibTeX, CSL-JSON or a formatted line.
#include "rpc/citation.h"
#include "rpc/item_lookup.h"
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"

namespace quirewise_rpc {

// The format is checked before the item lookup, so an invalid format fails even for an unknown id.
// BibTeX and formatted results are JSON strings, while csljson is an object. A string style is
// echoed back, anything else becomes null, and the style never affects the rendering.
json rpc_get_citation(const json& params) {
  const SourceRef ref = resolve_source(params);
  const std::string id = require_string(params, "id");
  if (!params.contains("format") || !params["format"].is_string()) {
    throw DomainError("invalid_params", "params.format (bibtex | csljson | formatted) is required");
  }
  const std::string format = params["format"].get<std::string>();
  if (format != "bibtex" && format != "csljson" && format != "formatted") {
    throw DomainError("invalid_params", "params.format must be bibtex, csljson or formatted");
  }
  const json item = require_item(ref, id);
  const CitationFields fields = ref.is_group ? citation_fields_from_group_item(item) : citation_fields_from_meta(item);

  json citation;
  if (format == "bibtex") {
    citation = render_bibtex(id, fields);
  } else if (format == "csljson") {
    citation = render_csljson(id, fields);
  } else {
    citation = render_formatted(fields);
  }
  json style = params.contains("style") && params["style"].is_string() ? params["style"] : json(nullptr);
  return json{{"format", format}, {"style", std::move(style)}, {"citation", std::move(citation)}};
}

}  // namespace quirewise_rpc
