// The sales history: the page of sales over a window with its totals, its charts by day and by product
// (asked for by script), and its CSV export streamed from a temporary file.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/shop_clock.h"
#include "routes/sales/handlers.h"
#include "services/sales/stats.h"

namespace kov::routes::sales {
namespace {

using web::Request;
using web::Response;
namespace list = services::sales;
namespace stats = services::sales::stats;

// Only the page uses this; the chart and export answers refuse the same date with a 400.
constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";

// The dates and seller the request asks the list for.
list::ListQuery list_query(Request& req) {
  const auto& args = req.args();
  // A parameter that is absent gives nullopt, while one sent empty gives an empty string, so the
  // filter can tell the two apart.
  const auto arg = [&](const char* key) {
    return args.contains(key) ? std::optional<std::string>(args.get(key, "")) : std::nullopt;
  };
  list::ListQuery q;
  q.visible = visible_sales(req);
  q.filter = list::list_filter(common::shop_today(req), arg("start_date"), arg("end_date"));
  auto user = user_of(req);
  const std::string only_user = args.get("user_uuid", "");
  // A seller filter from anyone but an owner or admin is dropped without an error, and the list is
  // then built as if it had not been sent.
  if (user && is_manager(*user) && !only_user.empty()) q.only_user = only_user;
  return q;
}

// A temporary file that is removed when it goes out of scope; an open descriptor of it stays valid.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovrinda-export-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in place, so the pattern must be a mutable
    // string and path_ can be set only after the call.
    const int fd = ::mkstemp(pattern.data());  // created 0600, exclusively
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for the export");
    path_ = pattern;
    file_ = ::fdopen(fd, "wb");
    // A constructor that throws never gets its destructor run, so the descriptor and the file have
    // to be released by hand here.
    if (!file_) {
      ::close(fd);
      std::filesystem::remove(path_);
      throw std::runtime_error("cannot open the temporary file of the export");
    }
  }
  ~TempFile() {
    // file_ is null once finish() has run. The error_code form of remove reports a failure without
    // throwing, which a destructor must not do.
    if (file_) std::fclose(file_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would close the same stream and remove the same file a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      throw std::runtime_error("cannot write the export file");
  }
  // Closes the file and opens it again for reading; the response streams it from there.
  std::shared_ptr<const web::OpenFile> finish() {
    // fclose flushes what is still buffered, so a full disk may show only here. The stream is gone
    // even when fclose fails, hence file_ is cleared on both paths to keep the destructor from
    // closing it again. No write() may follow.
    if (std::fclose(file_) != 0) {
      file_ = nullptr;
      throw std::runtime_error("cannot write the export file");
    }
    file_ = nullptr;
    auto opened = web::OpenFile::open(path_);
    if (!opened) throw std::runtime_error("cannot read the export file back");
    return opened;
  }

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// The export, written row by row into a file the answer streams, so that neither the rows nor the
// file text are ever held whole in memory.
Response export_csv(Request& req, const list::ListQuery& q) {
  // The export is complete on disk before the response exists, so a failure partway throws instead
  // of sending a cut-off download. The file's name goes when this function returns; the response
  // reads on through the descriptor opened by finish().
  TempFile out;
  list::export_csv(db(req), q, [&](const std::string& bytes) { out.write(bytes); });
  auto file = out.finish();
  Response r(200, "", "text/csv; charset=utf-8");
  r.file = web::FileBody{file, 0, file->size()};
  r.set_header("Content-disposition", "attachment; filename=sales_export_" +
                                          tz::format(tz::utc_now(), tz::local_zone_name(), "%Y%m%d_%H%M%S") +
                                          ".csv");
  return r;
}

}  // namespace

Response list_sales(Request& req) {
  auto user = user_of(req);
  orm::Session& session = db(req);
  const list::ListQuery q = list_query(req);
  const bool scripted = req.header("X-Requested-With") == "XMLHttpRequest";
  const std::string group_by = req.args().get("group_by", "none");
  // Both the script header and a known grouping are needed: group_by=day opened as a plain link
  // still gets the page.
  const bool series = scripted && (group_by == "day" || group_by == "product");
  // The series wins over the export, so a scripted request with group_by=day and export=csv gets
  // chart data.
  const bool download = !series && req.args().get("export", "") == "csv";
  // Both refusals come before any sales are queried; the page alone carries on with an invalid
  // date.
  if (q.filter.invalid_date && series) return web::jsonify(error_json("Invalid date format."), 400);
  if (q.filter.invalid_date && download) return Response::text("Invalid date format.", 400);
  if (download) return export_csv(req, q);
  if (series)
    return web::jsonify(group_by == "day" ? list::day_series(session, q) : list::product_series(session, q));

  list::SalesPage page = list::sales_page(session, q);
  if (q.filter.invalid_date) web::flash(req, INVALID_DATE_WARNING, "warning");
  web::Json rows = web::Json::array();
  // The rows are moved out, so page.rows must not be read after this loop; the totals and
  // page.input are separate and still used below.
  for (auto& row : page.rows) rows.push_back(std::move(row));

  const std::string role = user ? user->role.value_or("") : "";  // the page's text of it
  // These stay 0 for everyone but an owner, so the template gets the same keys for every role.
  double total_cogs = 0, total_profit = 0, total_stock_value = 0, items_sold_count = 0;
  // Narrower than is_manager: an admin gets the choice lists below but not the cost, profit and
  // stock value. The statistics reuse the sales already loaded for the page, while the stock value
  // is asked for by store.
  if (user && user->has_role(models::Role::owner)) {
    const stats::SalesStats s = stats::compute_sales_stats(page.input.sales, page.input.products);
    total_cogs = s.total_cogs;
    total_profit = s.gross_profit;
    items_sold_count = s.total_items_sold;
    total_stock_value = list::stock_value(session, store_of(*user));
  }
  web::Json users = web::Json::array(), product_list = web::Json::array(), customer_list = web::Json::array();
  if (user && is_manager(*user)) {
    users = list::store_users(session, store_of(*user));
    product_list = list::product_choices(session, store_of(*user));
    customer_list = list::store_customers(session, store_of(*user));
  }
  // The balance is derived here: sales of 500 with payments of 420 show 80. selected_user echoes
  // the raw parameter, even where list_query ignored it because the user is no manager.
  return web::render("sale/sales.html", {{"sales", std::move(rows)},
                                         {"users", std::move(users)},
                                         {"total_sales", page.total_sales},
                                         {"is_reprint", "true"},
                                         {"total_payments", page.total_payments},
                                         {"total_balance", page.total_sales - page.total_payments},
                                         {"num_sales", page.input.sales.size()},
                                         {"total_items", page.total_items},
                                         {"total_cogs", total_cogs},
                                         {"total_profit", total_profit},
                                         {"total_stock_value", total_stock_value},
                                         {"items_sold_count", items_sold_count},
                                         {"start_date", q.filter.start_date},
                                         {"end_date", q.filter.end_date},
                                         {"products", std::move(product_list)},
                                         {"customers", std::move(customer_list)},
                                         {"user_role", role},
                                         {"selected_user", req.args().get("user_uuid", "")}});
}

}  // namespace kov::routes::sales
