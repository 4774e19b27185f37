/*
 * Starts real till processes, works their pages over HTTP as a signed-in person would, reads and
 * writes the cloud's tables, and compares what two tills hold. A till process has to be started
 * before anything can be asked of it; page requests then pass through one sender that adds the
 * kept cookies, repeats failed requests and turns the answer into a Page. The shop actions are
 * built on that sender and judge the outcome by status, redirect target, page text or JSON.
 * Outcomes a proof can expect, such as a product already gone, come back as false or nullopt,
 * while other refusals are thrown with the page's alert texts. The dumps fetched from two tills go
 * into the comparison at the end, where an empty list means they agree.
 */
#include "sync_proof/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/crypto/crypto.h"

// POSIX leaves this declaration to the program. start() reads the list to pass this process's
// variables on to the till.
extern char** environ;

namespace kov::sync_proof {

// Binds a loopback socket to port 0, which makes the kernel choose an unused port, then asks the
// socket which one it got. The socket is closed again so that the till itself can bind the number.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("could not find a free port");
  }
  ::close(fd);
  // The address holds the port in network byte order: the bytes 0x1F 0x90 are port 8080 on any
  // host.
  return ntohs(address.sin_port);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. With a timeout of 100 ms and a step of 50 ms it is tested at
// about 0, 50 and 100 ms. The call can outlast the timeout by one sleep and the time the condition
// takes. An exception from the condition ends the wait and reaches the caller, which start()
// relies on to report a till that died.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// ---- Till processes -------------------------------------------------------------------------------

TillProcess::TillProcess(std::string name, std::string binary, std::filesystem::path data,
                         std::map<std::string, std::string> environment)
    : name_(std::move(name)),
      binary_(std::move(binary)),
      data_(std::move(data)),
      environment_(std::move(environment)),
      port_(free_port()) {
  // start() opens its log in this folder before the till runs, so the folder has to exist by then.
  // The port is also chosen once, in the constructor, so a till started again after a kill is
  // given the same one.
  std::filesystem::create_directories(data_);
}

// Leaves no till behind when a proof ends early through an exception: the child is killed and
// reaped.
TillProcess::~TillProcess() {
  if (running()) kill(SIGKILL);
}

// Forks and executes the till, then returns only once it answers a page request. When the till
// exits early or stays silent past the timeout, the child is reaped and the exception carries the
// end of its log, so after a failure the object can be started again.
void TillProcess::start(std::chrono::seconds timeout) {
  if (running()) throw std::logic_error(name_ + " is running already");
  // Everything the child needs is made before the fork: between fork and exec only plain system calls.
  std::vector<std::string> env_text;
  // Inherited variables are copied except those this till sets itself. Otherwise a name would
  // stand twice in the child's environment and a lookup could find the inherited value: with A=1
  // inherited and A=2 in environment_, the child gets A=2 alone.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!environment_.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [key, value] : environment_) env_text.push_back(key + "=" + value);
  // These pointers lead into the strings of env_text, so that vector must not change from here to
  // the exec. Growing it could move the strings, and short ones carry their characters inside the
  // string object.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  // execve finds the end of the list by this null pointer; argv ends the same way.
  envp.push_back(nullptr);
  std::string port = std::to_string(port_), folder = data_.string();
  std::vector<char*> argv = {binary_.data(), port.data(), folder.data(), nullptr};
  const std::string log = (data_ / "till.log").string();
  // Appending keeps the output of earlier runs, so the log covers a till's life across kills and
  // restarts. O_CLOEXEC closes this descriptor at the exec, while the copies dup2 makes for
  // standard output and error do not inherit the flag and stay open.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error("fork failed");
  }
  // The child leaves with _exit when the exec fails, since a normal exit would run the parent's
  // exit handlers and flush its copied buffers a second time. The parent then sees the ended child
  // in its first checks below.
  if (pid == 0) {
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(binary_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  // Stored before the wait, because both the check for an early exit and kill() work on pid_.
  pid_ = pid;

  http::Client probe;
  const bool up = wait_until(
      [&] {
        // With WNOHANG, waitpid returns 0 while the child lives and its pid once it has ended.
        // That second answer also reaps the child, so pid_ is reset at once: the system may give
        // the number to another process, which a later kill() would then hit.
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          throw std::runtime_error(name_ + " exited during start-up:\n" + log_tail());
        }
        // Any HTTP status counts as up, an error page included, because only a listening till can
        // send one. A refused connection or a time-out throws http::Error and means "not yet".
        try {
          http::Request request;
          request.url = url() + "/auth/landing";
          // Kept short so that one hanging request soon gives way to another look at whether the
          // child still lives.
          request.timeouts =
              http::Timeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(2000), {}};
          return probe.send(request).status > 0;
        } catch (const http::Error&) {
          return false;
        }
      },
      timeout, std::chrono::milliseconds(50));
  if (!up) {
    // Killed before the log is read, so the excerpt holds everything the till wrote.
    kill(SIGKILL);
    throw std::runtime_error(name_ + " did not answer:\n" + log_tail());
  }
}

// Waits for the child to end after signalling it, so its port and database files are released
// before a following start(). The wait has no time limit, so the signal has to be one that ends
// the till. Does nothing when no till runs.
void TillProcess::kill(int signal) {
  if (!running()) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Reads the whole log but holds no more than `lines` lines at a time, dropping the oldest: with a
// limit of 2, the lines a, b, c leave b and c. A missing log gives an empty text.
std::string TillProcess::log_tail(std::size_t lines) const {
  std::ifstream in(data_ / "till.log");
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (const auto& line : last) out += "  [" + name_ + "] " + line + "\n";
  return out;
}

// Searches the output of every run since the log was created, not just the latest one. The match
// is a plain, case-sensitive substring.
std::vector<std::string> TillProcess::log_lines_with(const std::string& text) const {
  std::ifstream in(data_ / "till.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// ---- A user of the pages ------------------------------------------------------------------------

Json Page::json() const {
  // A parse error alone would not say what came instead, often an HTML page or a redirect, so the
  // status and the first 300 bytes go into the message.
  try {
    return Json::parse(body);
  } catch (const Json::exception&) {
    throw std::runtime_error("expected JSON, got " + std::to_string(status) + ": " + body.substr(0, 300));
  }
}

namespace {

http::ClientOptions page_client_options() {
  http::ClientOptions o;
  // A page may wait for the till's write gate while a sync cycle holds the database.
  o.timeouts = http::Timeouts{std::chrono::milliseconds(3000), std::chrono::milliseconds(60000), {}};
  o.proxy = "";
  return o;
}

// Names and values are encoded apart from the separators, so a value holding '&' or '=' cannot
// split a field: the field a with the value 1&2 becomes a=1%262. The fields keep the order given.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += crypto::percent_encode(name) + "=" + crypto::percent_encode(value);
  }
  return out;
}

// The flashed messages of a page, for error texts.
std::string alerts_of(const std::string& body) {
  std::string out;
  // Finds the word "alert" and takes the text between the next '>' and the '<' after it, so
  // class="alert">Saved</div> gives "[Saved] ". An alert whose text starts with another tag shows
  // only blanks there and is passed over.
  for (auto at = body.find("alert"); at != std::string::npos; at = body.find("alert", at + 1)) {
    const auto open = body.find('>', at);
    const auto close = open == std::string::npos ? open : body.find('<', open);
    if (close == std::string::npos) break;
    std::string text = body.substr(open + 1, close - open - 1);
    if (text.find_first_not_of(" \n\r\t") != std::string::npos) out += "[" + text + "] ";
    // The search goes on behind the text just taken, so the word "alert" inside a message is not
    // matched again.
    at = close;
  }
  // Without any alert the start of the page has to serve as the explanation.
  return out.empty() ? body.substr(0, 200) : out;
}

}  // namespace

WebUser::WebUser(std::string base_url) : base_(std::move(base_url)), client_(page_client_options()) {}

// Every page request goes through here, which is what keeps the session: stored cookies are added
// before sending and the answer's cookies are taken over afterwards. Redirects are handed back as
// they are, because callers judge success by the status and the Location.
Page WebUser::send(http::Request request) {
  std::string cookie;
  // Joined in the header's own form, such as "a=1; b=2". The header is built once, so repeated
  // sends carry the same cookies.
  for (const auto& [name, value] : cookies_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
  if (!cookie.empty()) request.headers.set("Cookie", cookie);
  // A Location passed on by follow() can be a full address or a bare path; only a path gets the
  // till's address in front.
  if (request.url.rfind("http", 0) != 0) request.url = base_ + request.url;
  http::Response response = client_.send(request);
  // An error page is sent again, as a user presses the button again; each time is counted. A form
  // whose answer reports the database busy (its work rolled back) counts as one, whatever its status.
  const bool form = request.method != "GET";
  const auto failed = [form](const http::Response& r) {
    return r.status >= 500 || (form && r.body.find("database is locked") != std::string::npos);
  };
  // Up to five repeats, waiting 100, 200, 400, 800 and 1600 ms, 3.1 seconds in all. If the last
  // one fails too, its answer is returned like any other and the caller decides.
  for (int again = 0; failed(response) && again < 5; ++again) {
    ++error_pages_;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 << again));
    response = client_.send(request);
  }
  for (const std::string& set : response.headers.get_all("Set-Cookie")) {
    // Only the pair before the first ';' is kept; Path, HttpOnly and the like are not modelled.
    // The split is at the first '=', so "s=ab==; Path=/" stores the value "ab==" under s.
    const std::string pair = set.substr(0, set.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    // A server deletes a cookie by emptying it or letting it expire at once. Keeping it would go
    // on sending a session the till has ended.
    if (value.empty() || set.find("Max-Age=0") != std::string::npos)
      cookies_.erase(name);
    else
      cookies_[name] = value;
  }
  Page page;
  page.status = response.status;
  page.body = std::move(response.body);
  page.location = response.headers.get("Location").value_or("");
  return page;
}

Page WebUser::get(const std::string& path) {
  http::Request request;
  request.url = path;
  return send(std::move(request));
}

Page WebUser::post_form(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& fields, bool scripted) {
  http::Request request;
  request.method = "POST";
  request.url = path;
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  // Marks the request as sent by a script. The cart, checkout and reconcile calls set it and read
  // a JSON answer.
  if (scripted) request.headers.set("X-Requested-With", "XMLHttpRequest");
  request.body = form_body(fields);
  return send(std::move(request));
}

Page WebUser::post_json(const std::string& path, const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = path;
  request.headers.set("Content-Type", "application/json");
  request.body = body.dump();
  return send(std::move(request));
}

// Goes one step only. A page that is no redirect, or names no target, comes back unchanged, so any
// answer can be passed through.
Page WebUser::follow(const Page& page) {
  if (page.status < 300 || page.status >= 400 || page.location.empty()) return page;
  return get(page.location);
}

// ---- The till's pages -----------------------------------------------------------------------------

namespace {

// Builds the exception without throwing it; the caller writes the throw, so the compiler sees that
// the path ends there.
std::runtime_error refused(const std::string& what, const Page& page) {
  return std::runtime_error(what + " refused (" + std::to_string(page.status) + "): " + alerts_of(page.body));
}

std::string number_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

void TillUser::register_owner(const std::string& name, const std::string& username,
                              const std::string& password, const std::string& shop) {
  const Page page = web_.post_form("/auth/register", {{"name", name},
                                                      {"username", username},
                                                      {"password", password},
                                                      {"confirm_password", password},
                                                      {"business_name", shop},
                                                      {"branch_name", "Main Branch"},
                                                      {"branch_code", "MAIN"}});
  if (page.status != 302) throw refused("registration", page);
}

void TillUser::enrol(const std::string& code) {
  const Page page = web_.post_form("/auth/activate", {{"activation_code", code}});
  // A redirect alone does not prove the enrolment; it has to lead to the initial sync.
  if (page.status != 302 || page.location.find("initial_sync") == std::string::npos)
    throw refused("enrolment", page);
  // The browser goes where the till sends it (the sign-in page, for a visitor not signed in).
  web_.follow(page);
}

// Old cookies are dropped first, so nothing of a previous user's session reaches the login.
// Success is a redirect to the sales page; a redirect anywhere else is thrown as a refusal.
void TillUser::sign_in(const std::string& username, const std::string& password) {
  web_.forget_cookies();
  const Page page = web_.post_form("/auth/login", {{"username", username}, {"password", password}});
  if (page.status != 302 || page.location.find("/pos") == std::string::npos) throw refused("sign-in", page);
}

// Can be called before every sale: a shift that is already open is left alone. An active_shift
// that is absent or null counts as none.
void TillUser::ensure_shift() {
  const Json status = web_.get("/pos/shift/status").json();
  if (status.contains("active_shift") && status["active_shift"].is_object()) return;
  const Page page = web_.post_json("/pos/shift/open", {{"starting_cash", 0}});
  const Json answer = page.json();
  if (!answer.value("success", false)) throw refused("opening the shift", page);
}

// The new product's uuid is looked up by name in the product list after the form succeeds. Names
// should therefore be unique within a proof, as the first match in uuid order is returned.
std::string TillUser::add_product(const std::string& name, const std::string& sku, double cost, double price,
                                  int stock) {
  const Page page = web_.post_form("/inventory/add", {{"name", name},
                                                      {"sku", sku},
                                                      {"barcode", sku + "-B"},
                                                      {"description", ""},
                                                      {"cost_price", number_text(cost)},
                                                      {"selling_price", number_text(price)},
                                                      {"stock", std::to_string(stock)},
                                                      {"min_stock_level", "2"}});
  if (page.status != 302) throw refused("adding " + name, page);
  const auto listed = products();
  for (const auto& [uuid, product] : listed)
    if (product.value("name", "") == name) return uuid;
  std::string names;
  for (const auto& [uuid, product] : listed) names += product.dump() + " ";
  throw std::runtime_error(name + " was added (to " + page.location +
                           ") but the product list does not show it: " + names);
}

// Returns false when the till no longer knows the product, as after a deletion that came from
// another till. The form sends its full set of fields, not just changed ones, and "active" goes
// along as a ticked box would.
bool TillUser::edit_product(const std::string& uuid, const std::string& name, const std::string& sku,
                            double cost, double price) {
  const Page page = web_.post_form("/inventory/edit/" + uuid, {{"name", name},
                                                               {"sku", sku},
                                                               {"barcode", sku + "-B"},
                                                               {"cost_price", number_text(cost)},
                                                               {"selling_price", number_text(price)},
                                                               {"base_unit", "Piece"},
                                                               {"min_stock_level", "2"},
                                                               {"active", "on"}});
  if (page.status == 404) return false;
  if (page.status != 302) throw refused("editing " + uuid, page);
  return true;
}

void TillUser::delete_product(const std::string& uuid) {
  // The outcome is flashed on the page the form leads to; a busy database is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The redirect alone does not tell success from failure, so the page it leads to is fetched
    // and its message read.
    const Page page = web_.follow(web_.post_form("/inventory/delete/" + uuid, {}));
    if (page.contains("Product deleted.")) return;
    if (!page.contains("database is locked")) throw refused("deleting " + uuid, page);
    // send() looks for a busy database only in answers to forms. Here the message arrives on the
    // page fetched afterwards, so it is counted by hand to keep the tally complete.
    web_.count_error_page();
    std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
  }
  throw std::runtime_error("deleting " + uuid + ": the database stayed busy");
}

// True only when the till leads on to the stock movements. An unknown product or a redirect
// elsewhere gives false, and a status other than 302 or 404 throws. The change is signed: -3 takes
// three pieces out.
bool TillUser::adjust_stock(const std::string& uuid, double change, const std::string& reason) {
  const Page page = web_.post_form("/inventory/adjust-stock/" + uuid,
                                   {{"adjustment", number_text(change)}, {"reason", reason}});
  if (page.status == 404) return false;
  if (page.status != 302) throw refused("adjusting " + uuid, page);
  return page.location.find("stock-movements") != std::string::npos;
}

// False stands for an unknown product or too little stock, the second told by the message on a
// page shown with status 200. Unlike adjust_stock, a redirect to any other page throws.
bool TillUser::transfer_stock(const std::string& uuid, const std::string& to_branch, double quantity) {
  const Page page =
      web_.post_form("/inventory/transfer-stock/" + uuid, {{"to_branch_uuid", to_branch},
                                                           {"quantity", number_text(quantity)},
                                                           {"reason_type", "Inter-branch transfer"}});
  if (page.status == 404) return false;
  if (page.status == 302 && page.location.find("stock-movements") != std::string::npos) return true;
  if (page.status == 200 && page.contains("Insufficient stock")) return false;
  throw refused("transferring " + uuid, page);
}

std::map<std::string, Json> TillUser::products() {
  const Page page = web_.get("/inventory/api/products");
  if (page.status != 200) throw refused("the product list", page);
  std::map<std::string, Json> out;
  const Json answer = page.json();
  for (const Json& p : answer.at("products")) out[p.at("uuid").get<std::string>()] = p;
  return out;
}

// Removes the first line again and again, as the remaining lines move up to index 0. Each round
// looks before it removes, so twenty rounds confirm an empty cart for up to nineteen lines, and a
// cart that never shrinks ends in an exception instead of an endless loop.
void TillUser::empty_cart() {
  for (int guard = 0; guard < 20; ++guard) {
    const Json cart = web_.get("/pos/get_cart_data").json();
    if (!cart.contains("cart_items") || cart["cart_items"].empty()) return;
    web_.post_form("/pos/remove_from_cart/0", {}, true);
  }
  throw std::runtime_error("the cart could not be emptied");
}

// Returns the sale's uuid, or nullopt when the till refuses a line or the checkout; the cart is
// emptied then, so leftovers cannot slip into the next sale. A negative `paid` means paying in
// full, rounded up: a total of 10.001 is paid as 10.01, where rounding to nearest would fall
// short. Zero or more is sent as given, so 0 with a customer is a sale wholly on credit. A shift
// should be open first, see ensure_shift().
std::optional<std::string> TillUser::sell(const std::vector<SaleLine>& lines, const std::string& customer,
                                          double paid) {
  double total = 0;
  for (const SaleLine& line : lines) {
    const Page page =
        web_.post_form("/pos/add_to_cart",
                       {{"product_uuid", line.product_uuid}, {"quantity", number_text(line.quantity)}}, true);
    const Json answer = page.json();
    if (!answer.value("success", false)) {
      empty_cart();
      return std::nullopt;
    }
    // Replaced and not added up: the figure in the last answer is the one paid.
    total = answer.value("total", 0.0);
  }
  // Cash covers the total to the kobo, rounded up, unless the sale is on credit.
  const double amount = paid < 0 ? std::ceil(total * 100.0) / 100.0 : paid;
  std::vector<std::pair<std::string, std::string>> form = {{"payment_mode", "Cash"},
                                                           {"amount_paid", number_text(amount)}};
  if (!customer.empty()) form.emplace_back("customer_uuid", customer);
  const Page page = web_.post_form("/pos/checkout", form, true);
  const Json answer = page.json();
  if (!answer.value("success", false)) {
    empty_cart();
    return std::nullopt;
  }
  return answer.at("sale_uuid").get<std::string>();
}

Json TillUser::reconcile_all() {
  const Page page = web_.post_form("/inventory/reconcile_all", {}, true);
  const Json answer = page.json();
  if (!answer.value("success", false)) throw refused("reconcile-all", page);
  return answer;
}

Json TillUser::seed(const Json& body) {
  const Page page = web_.post_json("/_test/seed", body);
  if (page.status != 200) throw refused("seeding", page);
  return page.json();
}

namespace {

Json object_page(WebUser& web, const std::string& path) {
  const Page page = web.get(path);
  // Anything but a 200 leaves a null value, so the one test below catches both an error status and
  // JSON that is not an object.
  Json answer = page.status == 200 ? page.json() : Json();
  if (!answer.is_object()) throw refused(path, page);
  return answer;
}

}  // namespace

Json TillUser::sync_state() { return object_page(web_, "/_test/sync_state"); }

Json TillUser::dump() { return object_page(web_, "/_test/dump"); }

// ---- A till's sync state -----------------------------------------------------------------------

std::int64_t outbox_count(const Json& state, const std::string& status) {
  // The till lists only statuses that have rows, so a missing one means zero. The type of the
  // default also sets the type read, which keeps large counts whole.
  return state.at("outbox").value(status, std::int64_t{0});
}

// The cycles come newest first, so the first entry alone tells whether one is under way. A till
// that has not synced yet has none.
bool cycle_running(const Json& state) {
  const Json& cycles = state.at("cycles");
  return !cycles.empty() && cycles[0].value("status", "") == "in_progress";
}

// Newest first again, so the first success found is the latest. The result is empty when none of
// the listed cycles succeeded.
std::string last_good_cycle_start(const Json& state) {
  for (const Json& cycle : state.at("cycles")) {
    const std::string status = cycle.value("status", "");
    if (status == "success" && cycle.value("start_time", Json()).is_string())
      return cycle["start_time"].get<std::string>();
  }
  return "";
}

// Writes a moment in UTC as fixed-width text, so two results compare as text in the order of their
// times. 1.5 seconds after the epoch gives "1970-01-01 00:00:01.500000".
std::string till_time(std::chrono::system_clock::time_point when) {
  // Rounding down, not towards zero, keeps the fraction from going negative for moments before
  // 1970.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(when);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  char fraction[32];
  // Padded to six digits: 42 microseconds must read .000042, not .42.
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>((micros - seconds).count()));
  return std::string(buffer) + fraction;
}

// ---- The cloud ------------------------------------------------------------------------------------

Cloud::Cloud(std::string url, std::string anon_key, std::string service_key, std::string control_url)
    : url_(std::move(url)),
      anon_key_(std::move(anon_key)),
      service_key_(std::move(service_key)),
      control_url_(std::move(control_url)),
      client_(page_client_options()) {}

// The one way to the cloud, with the service key in both headers. Any status from 300 up is thrown
// with the start of the answer, so the callers parse only successful answers.
http::Response Cloud::call(http::Request request) {
  request.headers.set("apikey", service_key_);
  request.headers.set("Authorization", "Bearer " + service_key_);
  if (!request.body.empty()) request.headers.set("Content-Type", "application/json");
  http::Response response = client_.send(request);
  if (response.status >= 300)
    throw std::runtime_error(request.method + " " + request.url + ": " + std::to_string(response.status) +
                             " " + response.body.substr(0, 300));
  return response;
}

// The query is put into the address as given, so the caller encodes special characters in its
// filter values.
Json Cloud::select(const std::string& table, const std::string& query) {
  http::Request request;
  request.url = url_ + "/rest/v1/" + table + "?" + query;
  return Json::parse(call(std::move(request)).body);
}

Json Cloud::insert(const std::string& table, const Json& rows) {
  http::Request request;
  request.method = "POST";
  request.url = url_ + "/rest/v1/" + table;
  // Makes the REST interface answer with the stored rows. Without it the answer to an insert has
  // no body, and parsing that would throw.
  request.headers.set("Prefer", "return=representation");
  request.body = rows.dump();
  return Json::parse(call(std::move(request)).body);
}

// The query picks the rows to change, and an empty one sets no filter. The changed rows are
// returned, so an empty array shows that nothing matched.
Json Cloud::update(const std::string& table, const std::string& query, const Json& values) {
  http::Request request;
  request.method = "PATCH";
  request.url = url_ + "/rest/v1/" + table + "?" + query;
  request.headers.set("Prefer", "return=representation");
  request.body = values.dump();
  return Json::parse(call(std::move(request)).body);
}

Json Cloud::rpc(const std::string& function, const Json& args) {
  http::Request request;
  request.method = "POST";
  request.url = url_ + "/rest/v1/rpc/" + function;
  request.body = args.dump();
  const std::string body = call(std::move(request)).body;
  // A database function without a result answers with an empty body, which becomes a null value
  // here instead of a parse error.
  return body.empty() ? Json() : Json::parse(body);
}

Json Cloud::control(const std::string& method, const std::string& path, const Json& body) {
  if (control_url_.empty()) throw std::runtime_error("the stand-in runs without its test controls");
  http::Request request;
  request.method = method;
  request.url = control_url_ + path;
  // A null body sends none at all, which also leaves out the content type; an empty object is
  // still sent as "{}".
  if (!body.is_null()) request.body = body.dump();
  const std::string text = call(std::move(request)).body;
  // Text that is not JSON yields a discarded value instead of an exception, unlike the other calls
  // of this class.
  return text.empty() ? Json() : Json::parse(text, nullptr, false);
}

// ---- Comparison -----------------------------------------------------------------------------------

const std::vector<std::string>& uncompared_columns() {
  static const std::vector<std::string> columns = {"last_synced"};
  return columns;
}

namespace {

// Tables whose rows are written more than once under one uuid, each writer with its own `created_at`:
// the store, its branches, its owner and the tills themselves, by the cloud and by a till (the
// registration, the enrolment answer, the device bootstrap), and the store's default expense
// categories, which every till creates under the uuids the store's id gives them until it has pulled
// another till's. A till keeps the `created_at` of the copy it made or received first, since an
// overwrite never takes it.
const std::set<std::string>& own_copy_tables() {
  static const std::set<std::string> tables = {"store", "branch", "device_registry", "user", "expense_category"};
  return tables;
}

// A JSON text stands for the value it holds: key order and spacing are the writer's.
Json comparable(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Only objects and arrays are unpacked, so the text "12" still differs from the number 12.
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      // Parsing without exceptions lets ordinary text that merely starts with a bracket, such as
      // "[draft", stay a text.
      Json parsed = Json::parse(text, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    }
  }
  return value;
}

// The map points into `rows` and copies nothing, so `rows` has to outlive it. Of several rows with
// the same uuid the last one counts.
std::map<std::string, const Json*> by_uuid(const Json& rows) {
  std::map<std::string, const Json*> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) out[row.value("uuid", "")] = &row;
  return out;
}

}  // namespace

std::string Difference::describe() const {
  // An empty column marks a row that one till lacks; the null side is the till without it.
  if (column.empty())
    return table + " " + uuid + ": only on the " + (first.is_null() ? "second" : "first") + " till";
  return table + " " + uuid + "." + column + ": " + first.dump() + " vs " + second.dump();
}

// Walks the union of tables, then of uuids, then of columns, so whatever is on one side only is
// found from either direction. The sets are sorted, which gives the same differences in the same
// order on each run.
std::vector<Difference> compare_dumps(const Json& first, const Json& second) {
  std::vector<Difference> out;
  std::set<std::string> tables;
  for (const auto& [name, rows] : first.items()) tables.insert(name);
  for (const auto& [name, rows] : second.items()) tables.insert(name);
  const auto& skipped = uncompared_columns();
  for (const std::string& table : tables) {
    // Held in named variables because by_uuid() keeps pointers into them. A table missing from one
    // dump counts as empty, so each of its rows is reported as one-sided.
    const Json rows_a = first.value(table, Json::array()), rows_b = second.value(table, Json::array());
    const auto a = by_uuid(rows_a), b = by_uuid(rows_b);
    std::set<std::string> uuids;
    for (const auto& [uuid, row] : a) uuids.insert(uuid);
    for (const auto& [uuid, row] : b) uuids.insert(uuid);
    for (const std::string& uuid : uuids) {
      const auto ia = a.find(uuid), ib = b.find(uuid);
      if (ia == a.end() || ib == b.end()) {
        // One entry for the whole row, with true for the till that has it and null for the other.
        // Its columns are not compared, or each would be reported as well.
        out.push_back(
            {table, uuid, "", ia == a.end() ? Json() : Json(true), ib == b.end() ? Json() : Json(true)});
        continue;
      }
      std::set<std::string> columns;
      for (const auto& [column, value] : ia->second->items()) columns.insert(column);
      for (const auto& [column, value] : ib->second->items()) columns.insert(column);
      for (const std::string& column : columns) {
        if (std::find(skipped.begin(), skipped.end(), column) != skipped.end()) continue;
        // A till's heartbeat on its own device row is a bookkeeping change that stamps nothing and is
        // never pushed by itself: each till holds the moment it last saw itself, and the others learn
        // it only with the row's next real change.
        if (table == "device_registry" && column == "last_seen") continue;
        if (column == "created_at" && own_copy_tables().count(table)) continue;
        // A column absent on one side reads as null, so it matches a stored null. Numbers compare
        // by value: 5 and 5.0 agree.
        const Json va = comparable(ia->second->value(column, Json())),
                   vb = comparable(ib->second->value(column, Json()));
        if (va != vb) out.push_back({table, uuid, column, va, vb});
      }
    }
  }
  return out;
}

// Empty tables are left out of the table count: two rows in one table beside an empty one give "2
// rows over 1 tables".
std::string dump_summary(const Json& dump) {
  std::size_t rows = 0, tables = 0;
  for (const auto& [name, list] : dump.items()) {
    if (!list.empty()) ++tables;
    rows += list.size();
  }
  return std::to_string(rows) + " rows over " + std::to_string(tables) + " tables";
}

}  // namespace kov::sync_proof
