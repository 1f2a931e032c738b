// The OpenAPI 3.1 description of the HTTP API, served as GET /openapi.json. Every text in it is
// ours except the server address, which comes from the Host header the server has checked.
#include <nlohmann/json.hpp>

#include "web/routes/routes.h"

#ifndef KCD_VERSION_TEXT
#error "KCD_VERSION_TEXT (the service's version text) is set by the build"
#endif

namespace kcd::web::routes {

namespace {

using nlohmann::ordered_json;

// A braced list of pairs led by strings becomes an object, and other lists become arrays:
// Ref("#/x") gives {"$ref": "#/x"}. The builders below lean on this.
ordered_json Ref(std::string_view where) { return ordered_json{{"$ref", std::string(where)}}; }

// SchemaRef("Error") gives {"$ref": "#/components/schemas/Error"}. The name must be a key that
// Schemas sets: nothing here checks it, and a misspelt one gives a reference that leads nowhere.
ordered_json SchemaRef(std::string_view name) {
  return Ref("#/components/schemas/" + std::string(name));
}

// An object that always has every one of these properties.
ordered_json Object(std::initializer_list<std::pair<const char*, ordered_json>> properties) {
  ordered_json props = ordered_json::object();
  // Names go in by the order of the argument list, in properties and in required alike. A member
  // that may be missing has to be handled after the call: Health adds tls_port later, DrawerEvent
  // takes vidpid out of required.
  ordered_json required = ordered_json::array();
  for (const auto& [name, schema] : properties) {
    props[name] = schema;
    required.push_back(name);
  }
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

ordered_json Typed(std::string_view type, std::string_view description = "") {
  ordered_json s = {{"type", std::string(type)}};
  // An empty text leaves the member out, so Typed("null") is just {"type": "null"}.
  if (!description.empty()) s["description"] = std::string(description);
  return s;
}

ordered_json Integer(std::string_view description = "") { return Typed("integer", description); }

// A map whose keys are decimal numbers (sorted as text in the answer).
ordered_json NumberKeyed(std::string_view itemSchema) {
  // JSON keys are strings, so the number rule is a pattern on propertyNames, and
  // additionalProperties gives the schema of the values. This is the shape SortedByText writes in
  // the drawer list: {"1": {...}, "2": {...}}.
  return {{"type", "object"},
          {"propertyNames", {{"pattern", "^[0-9]+$"}}},
          {"additionalProperties", SchemaRef(itemSchema)}};
}

// One JSON answer: a schema and named examples, each {"summary", value}.
ordered_json JsonAnswer(std::string_view description, ordered_json schema,
                        std::vector<std::pair<std::string, ordered_json>> examples = {}) {
  ordered_json media = {{"schema", std::move(schema)}};
  if (!examples.empty()) {
    ordered_json named = ordered_json::object();
    // The first text of the pair becomes the example's key and the value goes one level down, as
    // in {"busy": {"value": {...}}}. Names must differ within one answer, or the later example
    // replaces the earlier.
    for (auto& [name, value] : examples) named[name] = {{"value", std::move(value)}};
    media["examples"] = std::move(named);
  }
  return {{"description", std::string(description)},
          {"content", {{"application/json", std::move(media)}}}};
}

ordered_json ErrorExample(std::string_view error, std::string_view message) {
  return {{"error", std::string(error)}, {"message", std::string(message)}};
}

// Serves the DrawerStatus and OpenResult schemas. Those fix the message with const, so the text
// passed here must match them letter for letter.
ordered_json StatusExample(std::string_view status, std::string_view message) {
  return {{"status", std::string(status)}, {"message", std::string(message)}};
}

ordered_json WithRetryAfter(ordered_json answer, std::string_view seconds) {
  // Sets headers on a finished answer, replacing any that were there. seconds goes into the prose
  // alone and may be a phrase, as the events route passes; the schema just asks for an integer of
  // at least 1.
  answer["headers"] = {
      {"Retry-After",
       {{"description", "Seconds to wait before trying again (" + std::string(seconds) + ")."},
        {"schema", {{"type", "integer"}, {"minimum", 1}}}}}};
  return answer;
}

// 503 from a drawer's line: too many requests waiting for it, too many from the client's
// address, or the service stopping.
ordered_json DrawerBusy(std::string_view what) {
  // what becomes the message of the three examples, kStatusWhat or kOpenWhat, while error tells
  // the causes apart. The limits are written out as words: the 16 per address repeats
  // ClientPlaces::kMaxRequests, so changing that constant means changing this text too.
  return WithRetryAfter(
      JsonAnswer("The drawers' line is full (16 opens or 48 status reads waiting, counted "
                 "apart), the client's address (an IPv4 address or an IPv6 /64) holds 16 "
                 "drawer requests already (from arrival to answer, waits for the close "
                 "included), or the service is shutting down.",
                 SchemaRef("Error"),
                 {{"busy", ErrorExample("too many requests waiting for the cash drawer", what)},
                  {"fromAddress", ErrorExample("too many requests from this address", what)},
                  {"stopping", ErrorExample("the service is shutting down", what)}}),
      "1");
}

ordered_json NoDrawerExample() {
  return ErrorExample("No cash drawers found", "No cash drawers found");
}

// The 404 a drawer route gives when it finds no drawer: by vidpid the named one is missing,
// else none is connected.
std::vector<std::pair<std::string, ordered_json>> NotFoundExamples(bool byVidpid,
                                                                   std::string_view what) {
  // Returns a list rather than a whole answer because an operation can have one 404 entry: the
  // callers append their own failures before building it. what is used for the vidpid case alone;
  // the other example has fixed text.
  if (byVidpid) return {{"unknown", ErrorExample("cash drawer 06e5:0009 not found", what)}};
  return {{"noDrawer", NoDrawerExample()}};
}

// The answers of a status route; byVidpid: the drawer is named in the path.
ordered_json StatusAnswers(bool byVidpid) {
  ordered_json answers = ordered_json::object();
  answers["200"] = JsonAnswer(
      "The drawer's state. With wait=closed: as soon as it reads closed, or \"open\" once the "
      "timeout has passed.",
      SchemaRef("DrawerStatus"),
      {{"closed", StatusExample("closed", "Cash drawer status")},
       {"open", StatusExample("open", "Cash drawer status")}});
  answers["301"] = Ref("#/components/responses/Redirect");
  // Four different mistakes share one code here, so each has a named example: out of range,
  // unknown value, timeout without wait, and a parameter given twice. The range of 1 to 300 also
  // stands in Components, and the two must agree.
  answers["400"] = JsonAnswer(
      "A bad wait or timeout parameter.", SchemaRef("Error"),
      {{"timeout",
        ErrorExample("invalid parameter timeout: 0 (whole seconds from 1 to 300)", kStatusWhat)},
       {"wait",
        ErrorExample("invalid parameter wait: open (the only value is closed)", kStatusWhat)},
       {"timeoutAlone", ErrorExample("parameter timeout needs wait=closed", kStatusWhat)},
       {"twice", ErrorExample("parameter wait given more than once", kStatusWhat)}});
  auto notFound = NotFoundExamples(byVidpid, kStatusWhat);
  notFound.emplace_back("timedOut", ErrorExample("transfer timed out", kStatusWhat));
  notFound.emplace_back("unplugged", ErrorExample("cash drawer 06e5:0001 not found", kStatusWhat));
  // byVidpid chooses the prose here and the first example above; the schema and the added examples
  // are the same for both routes.
  answers["404"] = JsonAnswer(
      byVidpid ? "No drawer with that vidpid, the drawer could not be read, or it was unplugged "
                 "during a wait."
               : "No drawer connected, the drawer could not be read, or it was unplugged during "
                 "a wait.",
      SchemaRef("Error"), std::move(notFound));
  answers["503"] = DrawerBusy(kStatusWhat);
  return answers;
}

ordered_json OpenAnswers(bool byVidpid) {
  ordered_json answers = ordered_json::object();
  answers["200"] = JsonAnswer("The drawer was kicked open.", SchemaRef("OpenResult"),
                              {{"opened", StatusExample("OK", "Cash drawer opened")}});
  answers["301"] = Ref("#/components/responses/Redirect");
  // Trouble with the key spreads over three codes: 401 when the client's key is missing or wrong,
  // 403 when it came on the plain port, 500 when the service has none to compare with.
  answers["401"] =
      JsonAnswer("The x-api-key header is missing or holds another key.", SchemaRef("Error"),
                 {{"missing", ErrorExample("Unauthorized", "Missing API key")},
                  {"invalid", ErrorExample("Unauthorized", "Invalid API key")}});
  answers["403"] = JsonAnswer(
      "With server.key_over_tls_only: the key came on the plain port; nothing was done.",
      SchemaRef("Error"),
      {{"plainPort", ErrorExample("the API key is accepted only on the TLS port", kOpenWhat)}});
  auto notFound = NotFoundExamples(byVidpid, kOpenWhat);
  notFound.emplace_back("refused", ErrorExample("transfer timed out", kOpenWhat));
  answers["404"] = JsonAnswer(byVidpid ? "No drawer with that vidpid, or the drawer refused."
                                       : "No drawer connected, or the drawer refused.",
                              SchemaRef("Error"), std::move(notFound));
  answers["500"] =
      JsonAnswer("The service has no API key in its configuration.", SchemaRef("Error"),
                 {{"noKey", ErrorExample("Internal Server Error", "API key not configured")}});
  answers["503"] = DrawerBusy(kOpenWhat);
  return answers;
}

ordered_json Operation(std::string_view id, std::string_view summary, std::string_view description,
                       ordered_json answers) {
  ordered_json op = {{"operationId", std::string(id)}, {"summary", std::string(summary)}};
  if (!description.empty()) op["description"] = std::string(description);
  // answers must be an object keyed by status code as text. Members that few operations need,
  // parameters and security, are set by the caller on the returned object.
  op["responses"] = std::move(answers);
  return op;
}

ordered_json WaitParameters() {
  return ordered_json::array(
      {Ref("#/components/parameters/Wait"), Ref("#/components/parameters/Timeout")});
}

// Builds the answers of an operation first, then moves them into Operation and puts the result
// under its path and method. Paths appear in the document in the order they are first named here,
// because ordered_json keeps insertion order.
ordered_json Paths() {
  ordered_json paths = ordered_json::object();

  ordered_json page = ordered_json::object();
  page["200"] = {
      {"description",
       "The documentation page, its address built from the Host header and the listener."},
      {"content", {{"text/html", {{"schema", Typed("string")}}}}}};
  page["301"] = Ref("#/components/responses/Redirect");
  paths["/"]["get"] =
      Operation("getDocumentationPage", "The API documentation page",
                "Any GET path that no other route takes answers this page too.", std::move(page));

  ordered_json list = ordered_json::object();
  list["200"] = JsonAnswer("Every connected drawer with its full USB description, indented.",
                           SchemaRef("DrawerList"));
  list["301"] = Ref("#/components/responses/Redirect");
  list["404"] =
      JsonAnswer("No drawer connected.", SchemaRef("Error"), {{"noDrawer", NoDrawerExample()}});
  list["500"] = JsonAnswer("The list could not be written.", SchemaRef("Error"));
  list["503"] = WithRetryAfter(
      JsonAnswer("Too many requests are waiting for the list.", SchemaRef("Error"),
                 {{"busy", ErrorExample("too many requests waiting", "Service Unavailable")}}),
      "1");
  paths["/till/"]["get"] = Operation(
      "listCashDrawers", "List the connected drawers",
      "Also answers GET /till/... paths that no other route takes; GET /till is redirected "
      "here. The error message of a 500 is \"" +
          std::string(kListWhat) + "\".",
      std::move(list));

  ordered_json status = Operation(
      "getCashDrawerStatus", "The first drawer's state",
      "Whether the first connected drawer is open or closed; with wait=closed, waits (at most "
      "timeout seconds) for it to read closed.",
      StatusAnswers(false));
  status["parameters"] = WaitParameters();
  paths["/till/status"]["get"] = std::move(status);

  ordered_json open = Operation("openCashDrawer", "Open the first drawer",
                                "Kicks the first connected drawer open.", OpenAnswers(false));
  // Comes out as [{"apiKey": []}]: the scheme of that name in Components is required, with an
  // empty list because an API key has no scopes. Operations without this member ask for no key.
  open["security"] = ordered_json::array({{{"apiKey", ordered_json::array()}}});
  paths["/till/open"]["put"] = std::move(open);

  ordered_json byStatus =
      Operation("getCashDrawerStatusByVidpid", "One drawer's state",
                "As GET /till/status, for the drawer with that vidpid.", StatusAnswers(true));
  byStatus["parameters"] = WaitParameters();
  // Stands on the path item and not in the operation, so it holds for any method of this path and
  // adds to the operation's own wait and timeout. A name in braces in a path needs a path
  // parameter of the same name. array() makes sure the single reference is put in a list.
  paths["/till/{vidpid}/status"]["parameters"] =
      ordered_json::array({Ref("#/components/parameters/Vidpid")});
  paths["/till/{vidpid}/status"]["get"] = std::move(byStatus);

  ordered_json byOpen =
      Operation("openCashDrawerByVidpid", "Open one drawer",
                "As PUT /till/open, for the drawer with that vidpid.", OpenAnswers(true));
  byOpen["security"] = ordered_json::array({{{"apiKey", ordered_json::array()}}});
  paths["/till/{vidpid}/open"]["parameters"] =
      ordered_json::array({Ref("#/components/parameters/Vidpid")});
  paths["/till/{vidpid}/open"]["put"] = std::move(byOpen);

  ordered_json events = ordered_json::object();
  // Written by hand because JsonAnswer describes application/json. The example and the prose
  // follow FormatDrawerEvent and kKeepAlive in events.cpp: id, event and one data line, then an
  // empty line. A change to either one there has to be repeated here, as nothing ties the texts
  // together.
  events["200"] = {
      {"description",
       "A Server-Sent Events stream, open until the client leaves. It starts with one event per "
       "connected drawer and its last known state, then sends one event per change. Each event "
       "is an \"id:\" line (the ids increase), \"event: drawer\" and one \"data:\" line holding "
       "a DrawerEvent object (#/components/schemas/DrawerEvent) on one line, then an empty line. "
       "A \": keep-alive\" comment line comes every 15 seconds."},
      {"headers",
       {{"Cache-Control",
         {{"description", "Always no-cache."}, {"schema", {{"const", "no-cache"}}}}}}},
      {"content",
       {{"text/event-stream",
         {{"schema", Typed("string")},
          {"example",
           "id: 41\nevent: drawer\ndata: {\"vidpid\": \"06e5:0001\", \"id\": \"06e5:0001\", "
           "\"name\": \"Front till\", "
           "\"state\": \"open\", \"time\": \"2026-12-16T21:04:05.123Z\"}\n\n: keep-alive\n\n"}}}}}};
  events["301"] = Ref("#/components/responses/Redirect");
  // StreamDrawerEvents checks the address first and then asks the watch to subscribe, so a client
  // at its own bound gets the shorter wait even if the watch is full. The 8 repeats
  // ClientPlaces::kMaxStreams.
  events["503"] = WithRetryAfter(
      JsonAnswer(
          "Too many clients follow the stream already (32), or the client's address (an "
          "IPv4 address or an IPv6 /64) holds 8 streams already.",
          SchemaRef("Error"),
          {{"tooMany", ErrorExample("too many clients following cash drawer events", kEventsWhat)},
           {"fromAddress", ErrorExample("too many requests from this address", kEventsWhat)}}),
      "5 when 32 clients follow, 1 when the address holds its 8");
  paths["/till/events"]["get"] =
      Operation("followCashDrawerEvents", "Follow every drawer's changes", "", std::move(events));

  ordered_json self = ordered_json::object();
  self["200"] = JsonAnswer(
      "This description, its server built from the Host header and the listener.", Typed("object"));
  self["301"] = Ref("#/components/responses/Redirect");
  paths["/openapi.json"]["get"] =
      Operation("getOpenApiDescription", "This OpenAPI description", "", std::move(self));

  auto healthExample = [](std::string_view status, std::string_view monitor, int drawers) {
    return ordered_json{{"status", std::string(status)},
                        {"usb_monitor", std::string(monitor)},
                        {"drawers", drawers}};
  };
  ordered_json health = ordered_json::object();
  health["200"] = JsonAnswer("The USB monitor is running.", SchemaRef("Health"),
                             {{"ok", healthExample("ok", "running", 1)}});
  health["301"] = Ref("#/components/responses/Redirect");
  // Differs from the other 503 answers: the body is the Health object rather than Error, and there
  // is no Retry-After, because ServeHealth writes the same kind of body with either code.
  health["503"] = JsonAnswer(
      "The USB monitor is not running: starting (before its first bus check), restarting (a "
      "run failed and it waits to start again) or stopped (the service is shutting down).",
      SchemaRef("Health"),
      {{"starting", healthExample("degraded", "starting", 0)},
       {"restarting", healthExample("degraded", "restarting", 0)}});
  paths["/healthz"]["get"] = Operation(
      "getHealth", "Whether the service can see its drawers",
      "For load balancers and monitoring; not written to the activity log.", std::move(health));

  ordered_json metrics = ordered_json::object();
  metrics["200"] = {
      {"description",
       "Every metric in the Prometheus text exposition format 0.0.4 (Content-Type "
       "text/plain; version=0.0.4; charset=utf-8): kcd_* for drawers, HTTP requests and "
       "refusals, the activity log and the USB monitor, and the standard process_* figures."},
      {"content", {{"text/plain", {{"schema", Typed("string")}}}}}};
  metrics["301"] = Ref("#/components/responses/Redirect");
  paths["/metrics"]["get"] = Operation("getMetrics", "The service's metrics for Prometheus",
                                       "Not written to the activity log.", std::move(metrics));
  return paths;
}

// The keys set here are the names SchemaRef takes. Their order is free, since a reference is just
// text: DrawerList names Drawer well before Drawer is set.
ordered_json Schemas() {
  ordered_json s = ordered_json::object();
  s["DrawerStatus"] = Object({{"status", {{"type", "string"}, {"enum", {"open", "closed"}}}},
                              {"message", {{"const", "Cash drawer status"}}}});
  s["OpenResult"] =
      Object({{"status", {{"const", "OK"}}}, {"message", {{"const", "Cash drawer opened"}}}});
  s["Error"] = Object({{"error", Typed("string", "What went wrong, in plain words.")},
                       {"message", Typed("string", "Which request failed.")}});
  // oneOf wants exactly one match, and the required members decide it: VendorId and its fellows
  // for a USB drawer, Address for a network printer, Serial for a serial one.
  s["DrawerList"] = {
      {"type", "array"},
      {"description",
       "The USB drawers first, then the drawers behind printers at an address, by id."},
      {"items",
       {{"oneOf", {SchemaRef("Drawer"), SchemaRef("NetworkDrawer"), SchemaRef("SerialDrawer")}}}}};
  s["NetworkDrawer"] =
      Object({{"Id", Typed("string", "The drawer's id in config.yaml's printer_drawers.")},
              {"Name", Typed("string", "Its name there, or the id.")},
              {"Address", Typed("string", "The network printer's host:port.")}});
  s["SerialDrawer"] =
      Object({{"Id", Typed("string", "The drawer's id in config.yaml's printer_drawers.")},
              {"Name", Typed("string", "Its name there, or the id.")},
              {"Serial", Typed("string", "The serial printer's device.")}});
  // Object makes these three required. tls_port goes in afterwards, straight into properties, so
  // it stays optional: HealthBody writes it just when the port is above 0.
  s["Health"] =
      Object({{"status", {{"type", "string"}, {"enum", {"ok", "degraded"}}}},
              {"usb_monitor",
               {{"type", "string"}, {"enum", {"starting", "running", "restarting", "stopped"}}}},
              {"drawers", Integer("Drawers registered now.")}});
  // Only while the API also listens over TLS.
  s["Health"]["properties"]["tls_port"] = Integer("The port of the API over TLS, when it has one.");
  // Follows the USB half of DrawerJson: Device is null for a drawer without one, and maxProperties
  // 0 says that Mu is an empty object.
  s["Drawer"] = Object({{"VendorId", Typed("string", "Four lower-case hex digits.")},
                        {"ProductId", Typed("string", "Four lower-case hex digits.")},
                        {"Name", Typed("string", "The name given in config.yaml.")},
                        {"Vidpid", Typed("string", "VendorId:ProductId")},
                        {"Device", {{"oneOf", {SchemaRef("Device"), Typed("null")}}}},
                        {"Mu", {{"type", "object"}, {"maxProperties", 0}}}});
  s["Device"] = Object({{"Desc", SchemaRef("DeviceDescription")},
                        {"ControlTimeout", Integer("In nanoseconds; 0 when not set.")}});
  // Follows DescriptionJson member by member; a member added there has to be added here. Path is a
  // list or null, and Configs is an object keyed by number, not a list.
  s["DeviceDescription"] =
      Object({{"Bus", Integer()},
              {"Address", Integer()},
              {"Speed", Integer()},
              {"Port", Integer()},
              {"Path", {{"oneOf", {{{"type", "array"}, {"items", Integer()}}, Typed("null")}}}},
              {"Spec", Integer()},
              {"Device", Integer()},
              {"Vendor", Integer()},
              {"Product", Integer()},
              {"Class", Integer()},
              {"SubClass", Integer()},
              {"Protocol", Integer()},
              {"MaxControlPacketSize", Integer()},
              {"Configs", NumberKeyed("UsbConfig")}});
  s["UsbConfig"] =
      Object({{"Number", Integer()},
              {"SelfPowered", Typed("boolean")},
              {"RemoteWakeup", Typed("boolean")},
              {"MaxPower", Integer()},
              {"Interfaces", {{"type", "array"}, {"items", SchemaRef("UsbInterface")}}}});
  s["UsbInterface"] =
      Object({{"Number", Integer()},
              {"AltSettings", {{"type", "array"}, {"items", SchemaRef("UsbAltSetting")}}}});
  s["UsbAltSetting"] = Object({{"Number", Integer()},
                               {"Alternate", Integer()},
                               {"Class", Integer()},
                               {"SubClass", Integer()},
                               {"Protocol", Integer()},
                               {"Endpoints", NumberKeyed("UsbEndpoint")}});
  // Direction is a boolean because EndpointJson writes the outcome of a comparison with In; the
  // three type members are the numbers that ToNumber gives.
  s["UsbEndpoint"] = Object({{"Address", Integer()},
                             {"Number", Integer()},
                             {"Direction", Typed("boolean", "true for IN (device to host).")},
                             {"MaxPacketSize", Integer()},
                             {"TransferType", Integer()},
                             {"PollInterval", Integer("In nanoseconds.")},
                             {"IsoSyncType", Integer()},
                             {"UsageType", Integer()}});
  s["DrawerEvent"] = Object(
      {{"vidpid", {{"type", "string"}, {"examples", {"06e5:0001"}}}},
       {"id",
        Typed("string", "The drawer's id: a USB drawer's vidpid, or the id in printer_drawers.")},
       {"name", Typed("string", "The drawer's name in config.yaml.")},
       {"state",
        {{"type", "string"},
         {"enum", {"connected", "open", "closed", "disconnected", "alarm"}},
         {"description",
          "connected: registered, not read yet; alarm: left open longer than "
          "settings.open_alarm_seconds."}}},
       {"time",
        {{"type", "string"},
         {"format", "date-time"},
         {"description", "UTC, with milliseconds: 2026-12-16T21:04:05.123Z."}}}});
  // Only a USB drawer has a vidpid.
  s["DrawerEvent"]["properties"]["vidpid"]["description"] = "USB drawers only.";
  // Index 0 is vidpid, the first name given to Object, so it must stay first there or another
  // member turns optional. Without this step, events with an empty Vidpid, for which
  // FormatDrawerEvent writes no such member, would not fit the schema.
  s["DrawerEvent"]["required"].erase(0);
  return s;
}

ordered_json Components() {
  ordered_json c = ordered_json::object();
  c["schemas"] = Schemas();
  // The vidpid pattern takes two forms. The first is two groups of four hex digits in either case,
  // such as 06E5:0001. The second is an id of 1 to 32 characters: one lower-case letter or digit,
  // then up to 31 more, with _ and - allowed after the first. A colon cannot occur in the second,
  // so no value fits both. wait and timeout have no required member, which makes them optional.
  c["parameters"] = {
      {"Vidpid",
       {{"name", "vidpid"},
        {"in", "path"},
        {"required", true},
        {"description",
         "The drawer's id: a USB drawer's vendor:product id as the list shows it (upper-case "
         "hex works too), or the id of a drawer behind a network or serial printer in "
         "config.yaml's printer_drawers."},
        {"schema",
         {{"type", "string"},
          {"pattern", "^([0-9a-fA-F]{4}:[0-9a-fA-F]{4}|[a-z0-9][a-z0-9_-]{0,31})$"}}},
        {"example", "06e5:0001"}}},
      {"Wait",
       {{"name", "wait"},
        {"in", "query"},
        {"description", "closed: answer once the drawer reads closed (or after timeout)."},
        {"schema", {{"type", "string"}, {"enum", {"closed"}}}}}},
      {"Timeout",
       {{"name", "timeout"},
        {"in", "query"},
        {"description", "Whole seconds to wait; only with wait=closed."},
        {"schema", {{"type", "integer"}, {"minimum", 1}, {"maximum", 300}, {"default", 30}}}}}};
  // Redirect is referred to by each operation's 301. MethodNotAllowed is named in kDescription
  // instead, as a 405 concerns the methods a path does not list.
  c["responses"] = {
      {"Redirect",
       {{"description",
         "The request path was not in its clean form (doubled slashes, \".\" or \"..\" "
         "segments), or named a folder without its trailing slash: the Location header gives "
         "the clean path, query kept. GET and HEAD get a short HTML note."},
        {"headers", {{"Location", {{"required", true}, {"schema", Typed("string")}}}}},
        {"content", {{"text/html", {{"schema", Typed("string")}}}}}}},
      {"MethodNotAllowed",
       {{"description",
         "The path is served, but not with this method; Allow lists the methods that are."},
        {"headers",
         {{"Allow",
           {{"required", true}, {"schema", Typed("string")}, {"example", "GET, HEAD, PUT"}}}}},
        {"content", {{"text/plain", {{"schema", {{"const", "Method Not Allowed\n"}}}}}}}}}};
  // The outer apiKey is the name of the scheme and must match the security lists of the two PUT
  // operations; the type of the same spelling is OpenAPI's own word.
  c["securitySchemes"] = {{"apiKey",
                           {{"type", "apiKey"},
                            {"in", "header"},
                            {"name", "x-api-key"},
                            {"description",
                             "security.api_key from the service's config.yaml. With "
                             "server.key_over_tls_only, accepted over TLS only: a request "
                             "that carries it on the plain port is answered 403, whatever "
                             "the route and the key."}}}};
  return c;
}

// Holds what is common to the routes so the operations need not repeat it. The server's 400 here
// is text/plain, apart from the JSON 400 that the status routes list for a bad wait or timeout.
constexpr std::string_view kDescription =
    "Opens and queries the USB cash drawers of a point-of-sale workstation.\n\n"
    "Every GET route also answers HEAD. A method a path does not take is answered 405 with an "
    "Allow header (#/components/responses/MethodNotAllowed). Before any route, the server "
    "itself answers malformed requests with 400 (a Host header missing, over 255 bytes, or not a "
    "host name or address with an optional port, included), slow "
    "ones with 408, a body over 1 MiB with 413 and a header block over 1 MiB with 431, all in "
    "text/plain, and then closes the connection. Only one request drives a given drawer at a "
    "time; the others wait their turn.";

// The description without its servers; built once.
const ordered_json& BaseDocument() {
  // A static local is built by the first caller, and the language makes other threads wait until
  // it is done. It is const from then on, so handlers can read it together without a lock.
  static const ordered_json document = [] {
    ordered_json d = ordered_json::object();
    d["openapi"] = "3.1.0";
    d["info"] = {{"title", "Kestrovane CashDrawer API"},
                 {"version", KCD_VERSION_TEXT},
                 {"description", std::string(kDescription)}};
    // Keeps the place of servers between info and paths: OpenApiDocument later sets a new value,
    // and an ordered_json key stays where it was first put.
    d["servers"] = ordered_json::array();
    d["paths"] = Paths();
    d["components"] = Components();
    return d;
  }();
  return document;
}

}  // namespace

std::string OpenApiDocument(std::string_view base) {
  // Copies the whole document, because the base is shared by all requests and the server address
  // belongs to one.
  ordered_json document = BaseDocument();
  document["servers"] =
      ordered_json::array({{{"url", std::string(base)}, {"description", "This service"}}});
  // Without an error handler argument, dump throws on text that is not valid UTF-8, so base must
  // be valid UTF-8.
  return document.dump(2);
}

router::Handler ServeOpenApi() {
  BaseDocument();  // built now rather than on the first request
  return [](router::Response& w, const router::Request& r) {
    w.SetHeader("Content-Type", "application/json");
    // Built before WriteHeader, so if this throws, no 200 has been written yet. The address is
    // taken from each request, as one service may be reached by different names.
    std::string text = OpenApiDocument(BaseAddress(r));
    w.WriteHeader(200);
    w.Write(text);
  };
}

}  // namespace kcd::web::routes
