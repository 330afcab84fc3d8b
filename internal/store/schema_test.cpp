// The migrated schema: every table's columns in order, the names other code relies
// on, the append-only guards and the triggers that keep tags in step with their group.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel::store {
namespace {

// Checks the migrated database from outside, through catalogue queries and through statements that
// must be accepted or refused. Two tests compare columns and object names with lists kept here, so
// a schema change has to be matched in those lists. The other three insert rows and then try
// statements in a fixed order, where later ones build on what earlier ones left. Refusals are told
// apart by SQLSTATE, message or constraint name, and text() and exec() report the SQL that failed.
class Schema : public pgtest::DBTest {
 protected:
  // Expects one row with one text column, which is why callers cast counts with ::text. It uses
  // EXPECT because gtest's ASSERT macros work only in functions returning void; after a failure
  // the caller's comparison still runs.
  std::string text(std::string_view sql) {
    std::string out;
    kel::Err e = pool().QueryRow(ctx, sql).Scan(out);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return out;
  }
  // A failed ASSERT leaves only this function, so the calling test carries on with its next
  // statement.
  void exec(std::string_view sql) {
    auto r = pool().Exec(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.err().Text();
  }
};

// Maps each table to its columns, joined by commas without spaces to match string_agg below.
// PostgreSQL puts an added column last, so a new one belongs at the end of its string even where
// another place would read better.
const std::map<std::string, std::string>& finalColumns() {
  // Built on the first call and returned by reference, so the loops below share one map.
  static const std::map<std::string, std::string> t = {
      {"users",
       "id,username,password_hash,role,created_at,last_login,display_name,is_kiosk,"
       "must_change_password,disabled,home_page_id,failed_logins,locked_until,hide_navigation,"
       "line_ids,auth_source,email,access_until,idle_enabled,idle_minutes,one_time_until,"
       "password_hint,phone"},
      {"sessions",
       "id,user_id,created_at,last_seen,expires_at,ip,failover_hash,parent_id,failover_expires,"
       "failover_issuer"},
      {"user_totp", "user_id,secret,enabled,last_step"},
      {"user_tokens", "id,user_id,kind,token_hash,expires_at,used_at,created_by,created_at"},
      {"access_requests",
       "id,name,email,reason,status,ip,created_at,decided_at,decided_by,user_id"},
      {"password_requests",
       "id,user_id,note,ip,status,sent_to_tolvane,decided_by,decided_at,created_at"},
      {"audit_log", "id,ts,username,action,entity,entity_id,user_id,details,prev_hash,hash"},
      {"settings", "key,value,updated_at"},
      {"system_events", "id,ts,kind,subject,event,detail,username"},
      {"lines", "id,name,slug,description,sort_order,created_at"},
      {"machines",
       "id,name,line_id,protocol,ip,port,unit_id,scan_ms,timeout_ms,address_base,enabled,"
       "description,created_at,updated_at,supports_mask_write,simulated,internal,backup_ip,"
       "settings"},
      {"register_groups", "id,machine_id,name,register_type,start_address,end_address,sort_order"},
      {"tags",
       "id,group_id,machine_id,name,address,data_type,bit_index,byte_order,string_length,scale,"
       "offset,unit,description,register_type,writable,write_min,write_max,write_step,"
       "confirm_required,bit_write_mode,simulation,write_role,deadband,item,string_padding,"
       "formula"},
      {"internal_values", "tag_id,value,updated_at"},
      {"data_tables",
       "id,name,description,log_mode,interval_ms,retention_days,enabled,created_at,updated_at,"
       "rollup_retention_days,rolled_until,options"},
      {"data_table_columns",
       "id,data_table_id,tag_id,column_name,column_type,active,sort_order,interval_ms"},
      {"pages",
       "id,public_id,name,slug,kind,icon,draft,draft_rev,draft_updated_at,draft_updated_by,"
       "published_version,edit_lock_user,edit_lock_expires,created_at,edit_lock_session"},
      {"page_versions", "page_id,version,document,published_at,published_by,note"},
      {"page_allowed_writes", "page_id,component_id,action_id,tag_id,tag_template,op,constraints"},
      {"symbols",
       "id,public_id,name,category,built_in,draft,draft_rev,current_version,created_at,"
       "updated_at"},
      {"symbol_versions", "symbol_id,version,document,published_at"},
      {"assets", "id,public_id,filename,mime,bytes,sha256,created_at"},
      {"navigation_items", "id,parent_id,kind,label,icon,page_id,params,sort_order,line_ids,view"},
      {"page_grants", "page_id,user_id,level"},
      {"kiosk_rotation", "user_id,page_id,seconds,sort_order"},
      {"page_templates", "id,name,description,kind,document,created_by,created_at"},
      {"trend_annotations", "id,ts,text,tag_ids,created_by,created_at,created_by_id"},
      {"alarm_defs",
       "id,tag_id,name,condition,setpoint,deadband,delay_ms,priority,message,enabled,created_at,"
       "updated_at,category,machine_id"},
      {"alarm_state",
       "key,kind,def_id,tag_id,machine_id,source,name,message,priority,active,acked,active_at,"
       "cleared_at,acked_at,acked_by,shelved_until,shelved_by,value,ack_note,category"},
      {"alarm_events", "id,ts,key,kind,priority,source,name,message,value,username,note,category"},
      {"alarm_sounds", "id,name,mime,data,created_by,created_at"},
      {"api_keys", "id,name,prefix,hash,created_by,created_at,expires_at,last_used_at,revoked_at"},
      {"history_rollups", "column_id,hour,n,avg,min,max,last,first,rise"},
      {"export_jobs",
       "id,user_id,username,table_id,title,params,status,rows,size_bytes,file,error,created_at,"
       "finished_at,truncated"},
      {"table_views", "id,table_key,name,owner_id,role,is_default,layout,created_by,updated_at"},
      {"recipe_templates",
       "id,name,machine_id,interlock_tag_id,interlock_required,created_at,updated_at,deleted_at,"
       "approval_required"},
      {"recipe_fields",
       "template_id,position,key,label,kind,unit,tag_id,tag_required,is_key,min_value,max_value,"
       "min_field,max_field,options,scalable"},
      {"recipes",
       "id,template_id,key_norm,data,created_by,updated_by,created_at,updated_at,last_loaded_at,"
       "last_loaded_by,version,parent_id,deleted_at,deleted_by,approved_version"},
      {"recipe_versions",
       "recipe_id,version,data,action,reason,created_by,created_at,status,reviewed_by,"
       "reviewed_at,review_note"},
      {"recipe_active",
       "template_id,recipe_id,recipe_name,version,parent_version,complete,data,loaded_at,"
       "loaded_by"},
      {"recipe_variance_log",
       "id,template_id,recipe_id,recipe_name,version,fields,started_at,ended_at,ended_how"},
      {"recipe_rules",
       "id,name,template_id,selector_tag_id,enabled,debounce_ms,cooldown_ms,last_value,last_at,"
       "last_result,last_message,created_at,updated_at"},
      {"recipe_batch_records",
       "id,started_at,finished_at,template_id,template_name,recipe_id,recipe_name,version,"
       "parent_version,factor,machine,username,source,rule_name,reason,result,code,message,"
       "items,hash"},
      {"reports", "id,name,definition,created_at,updated_at,runs_cleared_at"},
      {"report_runs", "id,report_id,period_start,period_end,created_at,file,emailed,error,inputs"},
      {"report_signatures", "id,run_id,username,meaning,reason,file_hash,signed_at"},
      {"report_folders", "id,parent_id,name,created_at"},
      {"report_dashboards", "id,folder_id,name,definition,version,updated_at,updated_by"},
      {"report_dashboard_versions", "dashboard_id,version,definition,saved_at,saved_by"},
      {"report_dashboard_favourites", "user_id,dashboard_id"},
      {"report_documents",
       "id,dashboard_id,title,period_from,period_to,values,created_at,created_by"},
      {"logbook_entries", "id,ts,username,category,source,note"},
      {"oee_configs",
       "machine_id,running_tag_id,count_tag_id,count_is_good,reject_tag_id,ideal_per_hour,"
       "planned_shifts,reason_tag_id,reason_codes,min_stop_minutes,updated_at,updated_by"},
      {"maintenance_plans",
       "id,machine_id,task,instructions,priority,enabled,interval_count,interval_unit,run_hours,"
       "run_tag_id,count_limit,count_tag_id,lead_days,lead_hours,lead_count,assign_to,"
       "last_done_at,hours_used,count_used,usage_checked_at,usage_error,created_at,updated_at"},
      {"maintenance_work_orders",
       "id,machine_id,machine_name,plan_id,title,kind,priority,status,reason,assigned_to,due_at,"
       "instructions,notes,remarks,minutes_spent,spare_parts,created_by,created_at,updated_at,"
       "started_at,completed_at,completed_by,overdue_notified"},
      {"energy_meters",
       "id,name,tag_id,utility,unit,method,factor,machine_id,line_id,area,parent_id,part_tag_id,"
       "daily_target,alert,description,sort_order,created_at,updated_at"},
      {"energy_tariffs", "utility,price,bands,updated_at"},
      {"energy_target_events", "meter_id,day,consumption,target,ts,notified"},
      {"record_tables", "id,name,description,columns,options,created_at,updated_at"},
      {"record_rows",
       "id,table_id,data,status,revision,version,created_at,created_by,updated_at,updated_by,"
       "approved_at,approved_by,approved_role,approve_comment,deleted_at,deleted_by,"
       "delete_reason"},
      {"record_history",
       "id,table_id,row_id,ts,username,action,field,old_value,new_value,reason,revision"},
      {"sql_connections",
       "id,name,engine,host,port,database,username,password,tls,allow_write,write_role,"
       "created_at,updated_at"},
      {"ai_projects", "id,user_id,name,instructions,created_at,updated_at"},
      {"ai_chats", "id,user_id,project_id,title,display,history,created_at,updated_at"},
  };
  return t;
}

TEST_F(Schema, EveryTableHasItsColumnsInOrder) {
  // Gives one row per table, with columns in table order rather than by name. The view
  // information_schema.columns lists views too, so a view in public would be reported as an
  // unexpected table. Only public is covered, and kel_schema_version is left out because the list
  // above does not hold it.
  auto rows = pool().Query(ctx,
                           "SELECT table_name::text, string_agg(column_name::text, ',' ORDER BY "
                           "ordinal_position) FROM information_schema.columns WHERE "
                           "table_schema = 'public' AND table_name <> 'kel_schema_version' "
                           "GROUP BY table_name");
  ASSERT_TRUE(rows) << rows.err().Text();
  std::map<std::string, std::string> got;
  while (rows->Next()) {
    std::string t, cols;
    ASSERT_FALSE(rows->Scan(t, cols));
    got[t] = cols;
  }
  // The loop also ends when reading fails, and a result cut short would otherwise look like
  // missing tables.
  ASSERT_FALSE(rows->Error()) << rows->Error().Text();
  // For a missing table, got[table] yields an empty string, so the comparison fails under that
  // table's name. The entry this adds to got does no harm in the next loop, since the name is in
  // the list.
  for (const auto& [table, cols] : finalColumns()) EXPECT_EQ(got[table], cols) << table;
  // The other direction: a table that exists but was not listed is reported here.
  for (const auto& [table, cols] : got)
    EXPECT_TRUE(finalColumns().count(table)) << "unexpected table " << table;

  // PostgreSQL refuses an explicit id in a GENERATED ALWAYS column unless the insert says
  // OVERRIDING SYSTEM VALUE. Tables such as users and machines are not in this list, which lets
  // the tests below choose their ids.
  EXPECT_EQ(text("SELECT string_agg(table_name::text, ',' ORDER BY table_name) FROM "
                 "information_schema.columns WHERE table_schema = 'public' AND is_identity = "
                 "'YES' AND identity_generation = 'ALWAYS'"),
            "access_requests,api_keys,assets,navigation_items,page_templates,pages,"
            "password_requests,report_dashboards,report_documents,report_folders,symbols,"
            "trend_annotations,user_tokens");
  // The schema data lies outside public, so the column query does not see it; only its existence
  // is checked.
  EXPECT_EQ(text("SELECT count(*)::text FROM pg_namespace WHERE nspname = 'data'"), "1");
}

// Works one way: a listed name that is gone fails the test, while an extra constraint, index or
// trigger passes unnoticed.
TEST_F(Schema, NamesOtherCodeReliesOnExist) {
  // PostgreSQL reports the name of a violated constraint with the error, and PgError exposes it as
  // ConstraintName. Renaming one therefore changes what a caller sees even if the rule stays the
  // same.
  const char* constraints[] = {
      "users_username_key",
      "users_username_check",
      "users_role_check",
      "users_home_page_fk",
      "users_auth_source_check",
      "users_email_check",
      "users_idle_minutes_check",
      "machines_name_check",
      "machines_protocol_name",
      "machines_internal_simulated",
      "register_groups_register_type_check",
      "tags_data_type_check",
      "tags_writable_type",
      "tags_write_limits",
      "tags_write_step",
      "tags_confirm_required_check",
      "tags_name_check",
      "data_tables_name_key",
      "data_tables_name_check",
      "data_tables_log_mode_check",
      "data_table_columns_data_table_id_column_name_key",
      "navigation_items_kind_check",
      "pages_kind_check",
      "pages_public_id_key",
      "page_templates_kind_check",
      "assets_mime_check",
      "assets_bytes_check",
      "symbols_public_id_key",
      "alarm_defs_condition_check",
      "alarm_defs_target_check",
      "alarm_defs_category_check",
      "sessions_failover_hash_key",
      "user_tokens_token_hash_key",
      "settings_key_check",
      "system_events_kind_check",
      "report_runs_report_id_period_start_key",
      "report_signatures_run_id_username_meaning_key",
      "api_keys_name_key",
      "api_keys_hash_key",
      "record_tables_name_key",
      "recipe_versions_status_check",
      "logbook_entries_note_check",
  };
  // An index made with CREATE UNIQUE INDEX has no entry in pg_constraint. That is why
  // users_email_key stands here despite its ending, while users_username_key is among the
  // constraints.
  const char* indexes[] = {
      "users_username_ci",
      "users_home_page_id",
      "users_email_key",
      "sessions_user_id",
      "sessions_expires_at",
      "sessions_parent",
      "user_tokens_user",
      "access_requests_pending_email",
      "access_requests_status",
      "password_requests_one_pending",
      "audit_log_ts",
      "audit_log_entity",
      "audit_log_action_ts",
      "system_events_ts",
      "system_events_subject",
      "lines_name_ci",
      "lines_slug",
      "machines_name_ci",
      "machines_line_id",
      "machines_simulated_idx",
      "register_groups_machine_id",
      "tags_machine_name_ci",
      "tags_group_id",
      "tags_writable",
      "tags_machine_id",
      "data_table_columns_tag_id",
      "pages_slug",
      "pages_draft_updated_by",
      "pages_edit_lock_user",
      "page_versions_published_by",
      "page_allowed_writes_tag_id",
      "symbols_name_ci",
      "navigation_items_parent",
      "navigation_items_page",
      "page_grants_unique",
      "page_grants_user",
      "kiosk_rotation_page_id",
      "page_templates_name",
      "trend_annotations_ts",
      "trend_annotations_tags",
      "alarm_defs_tag",
      "alarm_defs_machine_id",
      "alarm_events_ts",
      "alarm_events_key",
      "export_jobs_user",
      "table_views_key",
      "recipe_templates_name_ci",
      "recipe_fields_tag",
      "recipes_key_live",
      "recipes_parent",
      "recipe_variance_log_template",
      "recipe_variance_log_open",
      "recipe_rules_name_ci",
      "recipe_batch_records_started",
      "recipe_batch_records_recipe",
      "recipe_batch_records_template",
      "reports_name_ci",
      "report_folders_name",
      "report_dashboards_name",
      "report_dashboards_folder",
      "report_dashboard_favourites_dashboard",
      "report_documents_dashboard",
      "logbook_entries_ts",
      "logbook_entries_source",
      "maintenance_plans_machine",
      "maintenance_work_orders_machine",
      "maintenance_work_orders_status",
      "maintenance_work_orders_one_open",
      "energy_meters_name_ci",
      "energy_meters_tag",
      "record_rows_table",
      "record_history_row",
      "sql_connections_name_ci",
      "ai_projects_user",
      "ai_chats_user",
      "ai_chats_project",
  };
  const char* triggers[] = {
      "audit_log_immutable",       "audit_log_no_truncate",     "tags_register_type",
      "register_groups_sync_tags", "recipe_versions_immutable", "recipe_batch_records_immutable",
      "logbook_entries_guard",
  };
  // A set drops repeated names. Constraint and trigger names need to be unique only within a
  // table, so a hit says that the name exists, not on which table.
  auto names = [&](std::string_view sql) {
    std::set<std::string> out;
    auto rows = pool().Query(ctx, sql);
    EXPECT_TRUE(rows) << rows.err().Text();
    // ASSERT cannot be used in a lambda that returns a value, so the failure is recorded above and
    // an empty set returned; the lookups then fail as well.
    if (!rows) return out;
    while (rows->Next()) out.insert(std::string(rows->Current().Text(0)));
    return out;
  };
  auto cons =
      names("SELECT conname::text FROM pg_constraint WHERE connamespace = 'public'::regnamespace");
  auto idx = names(
      "SELECT relname::text FROM pg_class WHERE relkind = 'i' AND relnamespace = "
      "'public'::regnamespace");
  // Leaves out the triggers PostgreSQL creates itself to enforce foreign keys.
  auto trg = names("SELECT tgname::text FROM pg_trigger WHERE NOT tgisinternal");
  for (const char* n : constraints) EXPECT_TRUE(cons.count(n)) << "constraint " << n;
  for (const char* n : indexes) EXPECT_TRUE(idx.count(n)) << "index " << n;
  for (const char* n : triggers) EXPECT_TRUE(trg.count(n)) << "trigger " << n;
  // Dropped on the way and never to come back under the same name.
  EXPECT_FALSE(cons.count("machines_protocol_check"));
  EXPECT_FALSE(cons.count("recipes_template_id_key_norm_key"));
  EXPECT_FALSE(cons.count("logbook_entries_category_check"));
  // The name alone would not show the rule: addresses are unique regardless of case, and users
  // without one are exempt. The text is PostgreSQL's own rendering of the index, so the expected
  // string must follow its spelling and brackets, not those of the migration.
  EXPECT_EQ(text("SELECT pg_get_indexdef('users_email_key'::regclass)"),
            "CREATE UNIQUE INDEX users_email_key ON public.users USING btree (lower(email)) WHERE "
            "(email IS NOT NULL)");
}

TEST_F(Schema, AppendOnlyGuardsRefuseWithTheirMessages) {
  // One connection, so the last step shows that the pruning setting ended with its
  // transaction.
  auto p = Pool::Open(db->URL(), {.maxConns = 1});
  ASSERT_TRUE(p);
  Pool& q = **p;
  // The guarded tables need rows, because a row trigger does not fire for an UPDATE or DELETE that
  // matches nothing. Audit row 1 has its hash and row 2 an empty one; recipe version 1 is approved
  // and version 2 pending. Of the logbook entries, one is 400 days old and one new, so pruning at
  // 365 days takes exactly one. Parents are inserted before the rows that name them.
  for (const char* s : {
           "INSERT INTO audit_log (id, username, action, entity, prev_hash, hash) VALUES "
           "(1, 'u', 'a', 'e', '', 'h1'), (2, 'u', 'a', 'e', '', '')",
           "INSERT INTO recipe_templates (id, name) VALUES (1, 'T')",
           "INSERT INTO recipes (id, template_id, key_norm, data) VALUES (1, 1, 'k', '{}')",
           "INSERT INTO recipe_versions (recipe_id, version, data, action, status) VALUES "
           "(1, 1, '{}', 'create', 'approved'), (1, 2, '{\"x\": 1}', 'update', 'pending')",
           "INSERT INTO recipe_batch_records (started_at, finished_at, template_id, "
           "template_name, recipe_id, recipe_name, version, result, items, hash) VALUES "
           "(now(), now(), 1, 'T', 1, 'k', 1, 'ok', '[]', 'h')",
           "INSERT INTO logbook_entries (username, note, ts) VALUES ('u', 'old', now() - "
           "interval '400 days'), ('u', 'new', now())",
       }) {
    auto r = q.Exec(ctx, s);
    ASSERT_TRUE(r) << s << ": " << r.err().Text();
  }
  // With an empty message the statement must succeed and sqlstate is not looked at.
  struct Case {
    const char* sql;
    const char* message;  // empty: allowed
    const char* sqlstate;
  };
  const char* audit = "audit_log is append-only";
  const char* versions = "recipe_versions is append-only";
  const char* batch = "recipe_batch_records is append-only";
  // This guard answers with 42501, insufficient privilege, while the other three use P0001, the
  // code PostgreSQL gives a RAISE EXCEPTION that names none.
  const char* logbook = "logbook entries cannot be changed or deleted";
  // Order matters. Audit row 2 may have its empty hash filled in once: the attempt that also
  // changes details is refused, the one setting prev_hash, hash and user_id passes, and the next,
  // h3, is refused because the hash is now h2. Recipe version 2 may likewise leave pending once,
  // but not together with new data; after its approval, a change to rejected is refused. TRUNCATE
  // is tried separately because it does not fire DELETE triggers.
  const Case cases[] = {
      {"UPDATE audit_log SET username = 'x' WHERE id = 1", audit, "P0001"},
      {"UPDATE audit_log SET hash = 'h9' WHERE id = 1", audit, "P0001"},
      {"DELETE FROM audit_log WHERE id = 1", audit, "P0001"},
      {"DELETE FROM audit_log WHERE id = 2", audit, "P0001"},
      {"TRUNCATE audit_log", audit, "P0001"},
      {"UPDATE audit_log SET details = '{\"a\": 1}', hash = 'h2' WHERE id = 2", audit, "P0001"},
      {"UPDATE audit_log SET prev_hash = 'h1', hash = 'h2', user_id = 7 WHERE id = 2", "", ""},
      {"UPDATE audit_log SET prev_hash = 'h1', hash = 'h3' WHERE id = 2", audit, "P0001"},
      {"UPDATE recipe_versions SET data = '{}' WHERE version = 1", versions, "P0001"},
      {"UPDATE recipe_versions SET status = 'pending' WHERE version = 1", versions, "P0001"},
      {"UPDATE recipe_versions SET status = 'approved', data = '{\"x\": 2}' WHERE version = 2",
       versions, "P0001"},
      {"UPDATE recipe_versions SET status = 'approved', reviewed_by = 'bob', reviewed_at = now() "
       "WHERE version = 2",
       "", ""},
      {"UPDATE recipe_versions SET status = 'rejected' WHERE version = 2", versions, "P0001"},
      {"DELETE FROM recipe_versions", versions, "P0001"},
      {"TRUNCATE recipe_versions", versions, "P0001"},
      {"UPDATE recipe_batch_records SET result = 'x'", batch, "P0001"},
      {"DELETE FROM recipe_batch_records", batch, "P0001"},
      {"TRUNCATE recipe_batch_records", batch, "P0001"},
      {"UPDATE logbook_entries SET note = 'changed'", logbook, "42501"},
      {"DELETE FROM logbook_entries", logbook, "42501"},
      {"TRUNCATE logbook_entries", logbook, "42501"},
  };
  for (const auto& c : cases) {
    auto r = q.Exec(ctx, c.sql);
    // A first character of zero means an empty string, the mark for an allowed statement; there is
    // no error to examine then.
    if (!*c.message) {
      EXPECT_TRUE(r) << c.sql << ": " << r.err().Text();
      continue;
    }
    // Stops the test at once, since a wrongly accepted statement changes the rows that later cases
    // count on.
    ASSERT_FALSE(r) << c.sql << " was allowed";
    const PgError* pg = As<PgError>(r.err());
    // As gives null when the failure is not a PgError, so this must come before the fields are
    // read.
    ASSERT_NE(pg, nullptr) << r.err().Text();
    EXPECT_EQ(pg->Message, c.message) << c.sql;
    EXPECT_EQ(pg->Code, c.sqlstate) << c.sql;
  }

  // The logbook pruning: allowed inside its own transaction only.
  kel::Err e = InTx(ctx, q, [&](Tx& tx) -> kel::Err {
    // The third argument makes the setting local to this transaction. With false it would last for
    // the session, and the DELETE further down, on the same connection, would run with it still
    // on.
    auto r = tx.Exec(ctx, "SELECT set_config('tolvane.retention', 'on', true)");
    if (!r) return r.err();
    r = tx.Exec(ctx, "DELETE FROM logbook_entries WHERE ts < now() - interval '365 days'");
    if (!r) return r.err();
    // Only the entry of 400 days ago matches; the new one stays behind for the refusal below.
    EXPECT_EQ(r->rowsAffected, 1);
    return {};
  });
  ASSERT_FALSE(e) << e.Text();
  // A single connection was opened in total, so the next DELETE runs where the setting was made.
  // On a fresh connection the refusal would say nothing about whether the setting had ended.
  EXPECT_EQ(q.Stats().total, 1);
  auto after = q.Exec(ctx, "DELETE FROM logbook_entries");
  ASSERT_FALSE(after) << "the setting outlived its transaction";
  EXPECT_EQ(SQLState(after.err()), "42501");
}

// Tags hold a copy of their group's register type. The steps cover the ways it could drift: an
// insert with another type, a move between groups and a change of the group itself.
TEST_F(Schema, TagsFollowTheirGroupsRegisterType) {
  exec("INSERT INTO machines (id, name, protocol, ip) VALUES (1, 'press1', 'modbus_tcp', 'h')");
  // Group 1 has a type that can be written and group 2 one that cannot, which the refusal further
  // down depends on.
  exec(
      "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address) "
      "VALUES (1, 1, 'holding_register', 0, 99), (2, 1, 'input_register', 0, 99)");
  // Whatever the statement says, the copy is the group's.
  exec(
      "INSERT INTO tags (id, group_id, machine_id, name, address, data_type, register_type, "
      "writable) VALUES (1, 1, 1, 'speed', 0, 'INT', 'coil', true), "
      "(2, 2, 1, 'temp', 0, 'INT', 'holding_register', false)");
  // The insert claimed coil for speed and holding_register for temp; both were replaced by the
  // type of the group.
  EXPECT_EQ(text("SELECT string_agg(name || '=' || register_type, ',' ORDER BY id) FROM tags"),
            "speed=holding_register,temp=input_register");
  // The statement touches only group_id, yet the type must change with it, here from
  // input_register to holding_register.
  exec("UPDATE tags SET group_id = 1 WHERE id = 2");
  EXPECT_EQ(text("SELECT register_type FROM tags WHERE id = 2"), "holding_register");

  // The new type is passed on to the group's tags, and speed is writable, which an input register
  // cannot be. The failure on the tag undoes the whole statement, so the group remains a holding
  // register.
  auto r =
      pool().Exec(ctx, "UPDATE register_groups SET register_type = 'input_register' WHERE id = 1");
  ASSERT_FALSE(r) << "a group with writable tags became read-only";
  const PgError* pg = As<PgError>(r.err());
  ASSERT_NE(pg, nullptr);
  // The constraint sits on tags although the statement updated register_groups, which shows that
  // the refusal came from passing the type on.
  EXPECT_EQ(pg->ConstraintName, "tags_writable_type");
  // Coils can be written, so this passes. Both tags change, because temp was moved into group 1
  // above.
  exec("UPDATE register_groups SET register_type = 'coil' WHERE id = 1");
  EXPECT_EQ(text("SELECT string_agg(register_type, ',' ORDER BY id) FROM tags"), "coil,coil");

  // A tag of a group that does not exist is refused by the foreign key, not let through
  // with the type the statement gave.
  auto bad = pool().Exec(ctx,
                         "INSERT INTO tags (id, group_id, machine_id, name, address, "
                         "data_type, register_type) VALUES (9, 99, 1, 'x', 0, 'INT', 'coil')");
  ASSERT_FALSE(bad);
  // 23503 is a foreign key violation. Looking up the type of group 99 finds nothing, and that must
  // not end in a different error before the key is checked.
  EXPECT_EQ(SQLState(bad.err()), "23503");
}

TEST_F(Schema, ChecksAndDeletesBehaveAsTheModelNeeds) {
  exec("INSERT INTO users (id, username, password_hash, role) VALUES (1, 'anna', 'h', 'admin')");
  exec("INSERT INTO lines (id, name, slug) VALUES (1, 'L1', 'l1')");
  exec(
      "INSERT INTO machines (id, name, protocol, ip, line_id) VALUES (1, 'press1', "
      "'modbus_tcp', 'h', 1)");
  exec(
      "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address) "
      "VALUES (1, 1, 'coil', 0, 9)");
  // The register type is left out here; the tag takes coil from its group.
  exec(
      "INSERT INTO tags (id, group_id, machine_id, name, address, data_type) VALUES "
      "(1, 1, 1, 'run', 0, 'BOOL')");
  // Hangs on tag 1, to show later that deleting the tag takes its value along.
  exec("INSERT INTO internal_values (tag_id, value) VALUES (1, 'true')");
  // The codes expected are 23514 for a check, 23505 for a duplicate, 23502 for a null and 23503
  // for a foreign key.
  struct Case {
    const char* sql;
    const char* sqlstate;  // empty: allowed
  };
  // Limits are tried on both sides: a settings key of 63 characters passes and 64 fails, a data
  // table name of 48 passes and 49 fails, an SVG of 2097152 bytes passes and one byte more fails,
  // though a glTF model of that size is accepted. An internal machine must also be simulated, and
  // PRESS1 clashes with press1. The deletes come last and in order: machine and group are held by
  // the rows that refer to them, while the tag and then the line can go.
  const Case cases[] = {
      {"INSERT INTO machines (name, protocol, ip, internal) VALUES ('m2x', 'modbus_tcp', 'h', "
       "true)",
       "23514"},
      {"INSERT INTO machines (name, protocol, ip, simulated, internal) VALUES ('m3x', 's7', "
       "'h', true, true)",
       ""},
      {"INSERT INTO machines (name, protocol, ip) VALUES ('PRESS1', 'modbus_tcp', 'h')", "23505"},
      {"INSERT INTO machines (name, protocol, ip) VALUES ('m4x', 'Bad-Proto', 'h')", "23514"},
      {"INSERT INTO settings (key, value) VALUES ('Upper', '1')", "23514"},
      {"INSERT INTO settings (key, value) VALUES ('1lead', '1')", "23514"},
      {"INSERT INTO settings (key, value) VALUES (repeat('k', 64), '1')", "23514"},
      {"INSERT INTO settings (key, value) VALUES (repeat('k', 63), '1')", ""},
      {"INSERT INTO system_events (ts, kind, subject, event) VALUES (now(), 'other', 's', 'e')",
       "23514"},
      {"INSERT INTO data_tables (name) VALUES ('ab')", "23514"},
      {"INSERT INTO data_tables (name) VALUES ('Abc')", "23514"},
      {"INSERT INTO data_tables (name) VALUES (repeat('a', 49))", "23514"},
      {"INSERT INTO data_tables (name) VALUES (repeat('a', 48))", ""},
      {"INSERT INTO assets (public_id, filename, mime, bytes, sha256) VALUES ('a1', 'x.svg', "
       "'image/svg+xml', decode(repeat('00', 2097152), 'hex'), 's')",
       ""},
      {"INSERT INTO assets (public_id, filename, mime, bytes, sha256) VALUES ('a2', 'x.svg', "
       "'image/svg+xml', decode(repeat('00', 2097153), 'hex'), 's')",
       "23514"},
      {"INSERT INTO assets (public_id, filename, mime, bytes, sha256) VALUES ('a3', 'x.glb', "
       "'model/gltf-binary', decode(repeat('00', 2097153), 'hex'), 's')",
       ""},
      {"INSERT INTO alarm_defs (tag_id, machine_id, name, condition) VALUES (1, 1, 'x', 'gt')",
       "23514"},
      {"INSERT INTO alarm_defs (machine_id, name, condition) VALUES (1, 'x', 'comm')", ""},
      {"INSERT INTO alarm_defs (tag_id, name, condition) VALUES (1, 'x', 'comm')", "23514"},
      {"INSERT INTO page_grants (page_id, user_id, level) VALUES ((SELECT id FROM pages), NULL, "
       "'view')",
       "23502"},
      {"DELETE FROM machines WHERE id = 1", "23503"},
      {"DELETE FROM register_groups WHERE id = 1", "23503"},
      {"DELETE FROM tags WHERE id = 1", ""},
      {"DELETE FROM lines WHERE id = 1", ""},
  };
  // Each statement runs on its own outside a transaction, so a refused one leaves nothing behind
  // and does not block the next.
  for (const auto& c : cases) {
    auto r = pool().Exec(ctx, c.sql);
    if (!*c.sqlstate)
      EXPECT_TRUE(r) << c.sql << ": " << r.err().Text();
    else
      EXPECT_EQ(SQLState(r.err()), c.sqlstate) << c.sql << ": " << r.err().Text();
  }
  // The value row went with its tag; a foreign key without cascade would have refused that delete.
  EXPECT_EQ(text("SELECT count(*)::text FROM internal_values"), "0");
  // Deleting the line clears the reference and keeps the machine. Had the machine gone too, the
  // query would find no row and text() would report an error.
  EXPECT_EQ(text("SELECT coalesce(line_id::text, 'none') FROM machines WHERE id = 1"), "none");
}

}  // namespace
}  // namespace kel::store
