//! The reference the workflow readers are checked against: the same record shapes, read by serde_json.
//! Input: the file named by the first argument (the second names the default time zone), one case per line, "<reader>\t<hex of the input bytes>". Output: one line per case,
//! "OK\t<compact JSON of the record>" or "ERR\t<the error's display>".

use serde::de::{self, Deserializer, Visitor};
use serde::{Deserialize, Serialize, Serializer};
use serde_json::Value;
use std::collections::BTreeMap;
use std::fmt;
use std::io::{self, BufRead, Write};

#[derive(Clone, Copy)]
struct Ts(chrono::DateTime<chrono::Utc>);

struct TsVisitor;
impl<'de> Visitor<'de> for TsVisitor {
    type Value = Ts;
    fn expecting(&self, f: &mut fmt::Formatter) -> fmt::Result {
        f.write_str("an RFC 3339 formatted date and time string")
    }
    fn visit_str<E: de::Error>(self, v: &str) -> Result<Ts, E> {
        v.parse::<chrono::DateTime<chrono::FixedOffset>>()
            .map(|d| Ts(d.with_timezone(&chrono::Utc)))
            .map_err(E::custom)
    }
}
impl<'de> Deserialize<'de> for Ts {
    fn deserialize<D: Deserializer<'de>>(d: D) -> Result<Ts, D::Error> {
        d.deserialize_str(TsVisitor)
    }
}
impl Serialize for Ts {
    fn serialize<S: Serializer>(&self, s: S) -> Result<S::Ok, S::Error> {
        s.serialize_str(&self.0.to_rfc3339_opts(chrono::SecondsFormat::AutoSi, true))
    }
}

// A schedule without a time zone takes the zone given as the second argument (the machine's, as ours does).
fn default_tz() -> String { std::env::args().nth(2).unwrap_or_else(|| "UTC".to_string()) }
fn default_true() -> bool { true }
fn default_max() -> u32 { 100 }
fn default_backoff() -> u64 { 500 }

#[derive(Serialize, Deserialize)]
enum WorkflowStatus { Draft, Ready, Running, Completed, Error }

#[derive(Serialize, Deserialize)]
enum RunStatus { Running, Success, Error(String), Cancelled, Paused }

#[derive(Serialize, Deserialize)]
enum StepRunStatus { Running, Success, Skipped, Error(String) }

#[derive(Serialize, Deserialize, Default)]
#[serde(rename_all = "snake_case")]
enum OnError {
    #[default]
    Abort,
    Skip,
    Retry { max: u32, #[serde(default = "default_backoff")] backoff_ms: u64, #[serde(default)] backoff_multiplier: f64 },
    AllowCodes { #[serde(default)] codes: Vec<i32> },
}

#[derive(Serialize, Deserialize, Default)]
#[serde(rename_all = "snake_case")]
enum InputKind { #[default] String, Number, Boolean, Path, Json, Enum }

#[derive(Serialize, Deserialize)]
#[serde(untagged)]
enum VarRef { Var { var: String }, Lit(String) }

#[derive(Serialize, Deserialize)]
#[serde(untagged)]
enum Condition {
    Equals { equals: Vec<VarRef> },
    NotEquals { not_equals: Vec<VarRef> },
    Contains { contains: Vec<VarRef> },
    StartsWith { starts_with: Vec<VarRef> },
    Regex { regex: Vec<VarRef> },
    NotEmpty { not_empty: VarRef },
    Empty { empty: VarRef },
    Gt { gt: Vec<VarRef> },
    Lt { lt: Vec<VarRef> },
    Gte { gte: Vec<VarRef> },
    Lte { lte: Vec<VarRef> },
    Always { always: bool },
}

#[derive(Serialize, Deserialize, Default)]
#[serde(default)]
struct ChatOpts {
    #[serde(skip_serializing_if = "Option::is_none")] agent_id: Option<String>,
    screenshot: bool,
    #[serde(skip_serializing_if = "Option::is_none")] max_steps: Option<u32>,
    #[serde(skip_serializing_if = "Option::is_none")] tools: Option<Vec<String>>,
    #[serde(skip_serializing_if = "Option::is_none")] knowledge: Option<Vec<String>>,
    #[serde(skip_serializing_if = "Option::is_none")] model: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")] provider: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")] model_display: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")] temperature: Option<f64>,
    #[serde(skip_serializing_if = "Option::is_none")] max_tokens: Option<u32>,
    #[serde(skip_serializing_if = "Option::is_none")] system_prompt: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")] persona: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")] goal: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")] constraints: Option<Vec<String>>,
    #[serde(skip_serializing_if = "Option::is_none")] requirements: Option<Vec<String>>,
    #[serde(skip_serializing_if = "Option::is_none")] max_iterations: Option<u32>,
}

#[derive(Serialize, Deserialize)]
struct ForEachDef { items: VarRef, #[serde(rename = "as")] as_: String }

#[derive(Serialize, Deserialize)]
struct LoopDef {
    #[serde(skip_serializing_if = "Option::is_none")] for_each: Option<ForEachDef>,
    #[serde(skip_serializing_if = "Option::is_none")] repeat: Option<u32>,
    #[serde(skip_serializing_if = "Option::is_none")] until: Option<Condition>,
    #[serde(default = "default_max")] max: u32,
    #[serde(rename = "do")] body: Vec<Step>,
}

#[derive(Serialize, Deserialize)]
struct IfDef { condition: Condition, then: Vec<Step>, #[serde(default, rename = "else")] else_: Vec<Step> }

#[derive(Serialize, Deserialize)]
struct ScriptDef { runtime: String, code: String, #[serde(default, skip_serializing_if = "Option::is_none")] cwd: Option<String> }

#[derive(Serialize, Deserialize)]
struct AssertDef { condition: Condition, #[serde(default, skip_serializing_if = "Option::is_none")] message: Option<String> }

#[derive(Serialize, Deserialize)]
struct McpDef { server: String, tool: String, #[serde(default)] with: Value }

#[derive(Serialize, Deserialize)]
#[serde(untagged)]
enum Action {
    Tool { tool: String, #[serde(default)] with: Value },
    Seq { seq: Vec<Step> },
    Loop { #[serde(rename = "loop")] loop_: LoopDef },
    If { #[serde(rename = "if")] if_: IfDef },
    Call { call: String, #[serde(default)] with: Value },
    Wait { wait: String, #[serde(default)] auto: Vec<Step> },
    Chat { chat: String, #[serde(default)] with: ChatOpts },
    Script { script: ScriptDef },
    Assert { assert: AssertDef },
    Mcp { mcp: McpDef },
    Sleep { sleep: f64 },
    Break { #[serde(rename = "break")] break_: bool },
    Continue { #[serde(rename = "continue")] continue_: bool },
    Custom(Value),
}

#[derive(Serialize, Deserialize)]
struct Step {
    id: String,
    name: String,
    #[serde(default)] description: String,
    #[serde(default)] on_error: OnError,
    #[serde(default, skip_serializing_if = "Option::is_none")] capture: Option<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")] timeout_secs: Option<u64>,
    #[serde(rename = "do")] action: Action,
}

#[derive(Serialize, Deserialize)]
struct ScheduleConfig {
    cron: String,
    #[serde(default = "default_tz")] timezone: String,
    #[serde(default = "default_true")] enabled: bool,
    #[serde(default, skip_serializing_if = "Option::is_none")] label: Option<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")] interval_minutes: Option<u32>,
}

// The scheduler's binding: the schedule settings inline, then its own two keys.
#[derive(Serialize, Deserialize)]
struct ScheduleBinding {
    #[serde(flatten)] config: ScheduleConfig,
    #[serde(default, skip_serializing_if = "serde_json::Map::is_empty")] inputs: serde_json::Map<String, Value>,
    #[serde(default, skip_serializing_if = "Option::is_none")] anchor_at: Option<Ts>,
}

#[derive(Serialize, Deserialize)]
struct InputSpec {
    name: String,
    #[serde(default, rename = "type")] kind: InputKind,
    #[serde(default)] required: bool,
    #[serde(default, skip_serializing_if = "Option::is_none")] default: Option<Value>,
    #[serde(default, skip_serializing_if = "Option::is_none")] description: Option<String>,
    #[serde(default)] sensitive: bool,
    #[serde(default, skip_serializing_if = "Option::is_none")] options: Option<Vec<String>>,
}

#[derive(Serialize, Deserialize)]
struct StepRunRecord {
    step_id: String,
    started_at: Ts,
    #[serde(default, skip_serializing_if = "Option::is_none")] finished_at: Option<Ts>,
    status: StepRunStatus,
    #[serde(default, skip_serializing_if = "Option::is_none")] output_summary: Option<String>,
}

#[derive(Serialize, Deserialize)]
struct RunRecord {
    run_id: String,
    started_at: Ts,
    #[serde(default, skip_serializing_if = "Option::is_none")] finished_at: Option<Ts>,
    status: RunStatus,
    #[serde(default)] steps: Vec<StepRunRecord>,
    #[serde(default, skip_serializing_if = "Option::is_none")] error: Option<String>,
    #[serde(default)] variables_snapshot: BTreeMap<String, Value>,
}

#[derive(Serialize, Deserialize)]
struct ScheduleRunRecord {
    run_id: String,
    workflow_id: String,
    workflow_title: String,
    started_at: Ts,
    finished_at: Option<Ts>,
    status: RunStatus,
    error: Option<String>,
    steps: Vec<StepRunRecord>,
    #[serde(default, skip_serializing_if = "BTreeMap::is_empty")] step_names: BTreeMap<String, String>,
}

#[derive(Serialize, Deserialize)]
struct WorkflowSummary {
    id: String,
    name: String,
    status: WorkflowStatus,
    created_at: Option<Ts>,
    updated_at: Option<Ts>,
    step_count: usize,
    last_run: Option<Ts>,
    last_status: Option<RunStatus>,
}

#[derive(Serialize, Deserialize)]
struct Workflow {
    id: String,
    name: String,
    #[serde(default, skip_serializing_if = "Option::is_none")] created_at: Option<Ts>,
    #[serde(default, skip_serializing_if = "Option::is_none")] updated_at: Option<Ts>,
    status: WorkflowStatus,
    steps: Vec<Step>,
    doc: Option<String>,
    schedule: Option<ScheduleConfig>,
    #[serde(default)] run_history: Vec<RunRecord>,
    #[serde(default, skip_serializing_if = "Option::is_none")] timeout_secs: Option<u64>,
    #[serde(default, skip_serializing_if = "Vec::is_empty")] inputs: Vec<InputSpec>,
    #[serde(default)] dry_run: bool,
}

fn text<'a, T: Deserialize<'a> + Serialize>(bytes: &'a [u8]) -> String {
    match serde_json::from_slice::<T>(bytes) {
        Ok(v) => format!("OK\t{}", serde_json::to_string(&v).unwrap()),
        Err(e) => format!("ERR\t{}", e),
    }
}

fn value<T: for<'a> Deserialize<'a> + Serialize>(bytes: &[u8]) -> String {
    let v: Value = match serde_json::from_slice(bytes) {
        Ok(v) => v,
        Err(e) => return format!("BAD\t{}", e),
    };
    match T::deserialize(v) {
        Ok(r) => format!("OK\t{}", serde_json::to_string(&r).unwrap()),
        Err(e) => format!("ERR\t{}", e),
    }
}

fn unhex(s: &str) -> Vec<u8> {
    (0..s.len() / 2).map(|i| u8::from_str_radix(&s[2 * i..2 * i + 2], 16).unwrap()).collect()
}

fn main() {
    let path = std::env::args().nth(1).expect("usage: workflow_serde_reference CASES");
    let file = std::fs::File::open(path).expect("cannot open the case file");
    let stdout = io::stdout();
    let mut out = stdout.lock();
    for line in io::BufReader::new(file).lines() {
        let line = line.unwrap();
        let (reader, hex) = line.split_once('\t').unwrap_or((&line, ""));
        let bytes = unhex(hex);
        let b = bytes.as_slice();
        let answer = match reader {
            "workflow" => text::<Workflow>(b),
            "run" => text::<RunRecord>(b),
            "step_run" => text::<StepRunRecord>(b),
            "input" => text::<InputSpec>(b),
            "schedule" => text::<ScheduleConfig>(b),
            "schedule_run" => text::<ScheduleRunRecord>(b),
            "summary" => text::<WorkflowSummary>(b),
            "index" => text::<Vec<WorkflowSummary>>(b),
            "optional_run_status" => text::<Option<RunStatus>>(b),
            "workflow_value" => value::<Workflow>(b),
            "step_value" => value::<Step>(b),
            "input_value" => value::<InputSpec>(b),
            "schedule_value" => value::<ScheduleConfig>(b),
            "run_value" => value::<RunRecord>(b),
            "on_error_value" => value::<OnError>(b),
            "run_status_value" => value::<RunStatus>(b),
            "condition_value" => value::<Condition>(b),
            "var_ref_value" => value::<VarRef>(b),
            "action_value" => value::<Action>(b),
            "binding_value" => value::<ScheduleBinding>(b),
            _ => format!("BAD\tunknown reader {}", reader),
        };
        writeln!(out, "{}", answer.replace('\n', "\\n")).unwrap();
    }
}
