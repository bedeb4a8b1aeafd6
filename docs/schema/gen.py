# Writes wire.schema.json. Kept as a small generator so the repeated shapes (optional members
# that may be null, id patterns) are written once; the JSON file is what phones read.
import json, collections
O = collections.OrderedDict
def ref(n): return {"$ref": f"#/$defs/{n}"}
def opt(s):  # an optional member: absent and null mean the same
    return {"anyOf": [s, {"type": "null"}]}
S = {"type": "string"}; B = {"type": "boolean"}; I = {"type": "integer"}; N = {"type": "number"}
def arr(s, **kw): return {"type": "array", "items": s, **kw}
def obj(desc, req, optional, extra=None):
    props = O()
    for k, v in req.items(): props[k] = v
    for k, v in optional.items(): props[k] = opt(v)
    o = O([("description", desc), ("type", "object"), ("required", sorted(req)), ("properties", props)])
    if extra: o.update(extra)
    return o
defs = O()
def enum(name, desc, values): defs[name] = O([("description", desc), ("enum", values)])
enum("TaskStatus", "A task's state.", ["running","waitingApproval","waitingInput","completed","failed","interrupted","idle"])
enum("TaskSource", "Which connector kind a task comes from.", ["codex","claude","hermes","pi","openclaw","acp","dsh"])
enum("ConnectorKind", "An agent kind.", ["codex","claude","hermes","pi","openclaw","acp","dsh"])
enum("TaskOrigin", "\"watch\": started from a phone through this system; \"desktop\": found on the computer.", ["watch","desktop"])
enum("PendingRequest.Kind", "What a pending request asks for.", ["command","fileChange","permission","input"])
enum("ArtifactKind", "What an artifact is.", ["image","file","video","preview","link"])
enum("Message.Role", "Who wrote a transcript message.", ["user","agent","tool"])
enum("Notify.Category", "A notice's category (travels in the clear).", ["TASK_APPROVAL","TASK_INPUT","TASK_DONE","TASK_FAILED"])
enum("Event.Kind", "An event's kind; its member is named in Event.", ["snapshot","taskUpdated","taskRemoved","commandResult","notify","taskMessages"])
enum("Command.Kind", "A command's kind; its payload is the member of the same name.",
     ["startTask","followUp","approve","interrupt","setConnectorEnabled","fetchMessages","fetchFile","fetchChanges","remoteControl","mergeWorktree","deleteTask","removeProject","restartConnector"])
enum("Command.Approve.Decision", "An answer to a pending request.", ["allow","deny"])
enum("ConnectorInfo.Status", "A connector's health.", ["ok","degraded","error"])
defs["ModelId"] = O([("description", "A model id: 1 to 64 of A-Z a-z 0-9 . _ : / -, not starting with \"-\"."), ("type","string"), ("pattern", "^[A-Za-z0-9._:/][A-Za-z0-9._:/-]{0,63}$")])
defs["Effort"] = O([("description", "A reasoning effort: 1 to 16 of a-z 0-9 -, not starting with \"-\"."), ("type","string"), ("pattern", "^[a-z0-9][a-z0-9-]{0,15}$")])
defs["AcpConnectorId"] = O([("description", "An ACP agent's connector id: 1 to 32 of a-z 0-9 -."), ("type","string"), ("pattern", "^[a-z0-9-]{1,32}$")])
defs["Time"] = O([("description", "ISO 8601 text, UTC, for example 2026-12-17T13:05:27Z. Compared as text, never parsed by readers."), ("type","string")])
def acpRule(field_kind):
    # kind/source acp needs a valid connectorId; every other kind must leave it out (null counts as absent).
    return {"if": {"properties": {field_kind: {"const": "acp"}}, "required": [field_kind]},
            "then": {"required": ["connectorId"], "properties": {"connectorId": ref("AcpConnectorId")}},
            "else": {"properties": {"connectorId": {"type": "null"}}}}
defs["PendingOption"] = obj("One choice of a question.", {"label": S}, {"description": S})
defs["PendingQuestion"] = obj("One question of an input request.", {"id": S, "question": S, "options": arr(ref("PendingOption"))}, {"header": S, "multiSelect": B})
defs["PendingRequest"] = obj("The approval or question a task waits for; answer it with an approve command naming its id.",
    {"id": S, "kind": ref("PendingRequest.Kind"), "summary": S}, {"detail": S, "question": S, "questions": arr(ref("PendingQuestion"))})
defs["Artifact"] = obj("A shared image, file, video, preview or link.",
    {"id": S, "kind": ref("ArtifactKind"), "title": S, "createdAt": ref("Time")},
    {"contentType": S, "size": I, "url": S, "port": I, "expiresAt": ref("Time"), "posterId": S, "duration": N, "remoteControl": B})
defs["SystemPermissionNotice"] = obj("A permission dialog seen on the computer's screen while a task ran.",
    {"id": S, "detectedAt": ref("Time"), "dialogText": S}, {"screenshot": ref("Artifact")})
defs["FailureDiagnosis"] = obj("Why a task or command failed. `kind` is one of folderAccessDenied, agentNotInstalled, notSignedIn, signInExpired, usageLimit, projectMissing, or a newer text a reader keeps as it is; `folder` (with folderAccessDenied) one of desktop, documents, downloads, iCloudDrive, removableVolume, networkVolume, other, or a newer text.",
    {"kind": S}, {"folder": S, "resetsAt": ref("Time")})
t = obj("One task as the phone sees it. `id` is the connector kind, a colon and the agent's own session id (for acp: acp:<connectorId>:<sessionId>).",
    {"id": S, "agentId": S, "source": ref("TaskSource"), "title": S, "projectPath": S, "projectName": S, "status": ref("TaskStatus"),
     "origin": ref("TaskOrigin"), "controllable": B, "startedAt": ref("Time"), "updatedAt": ref("Time")},
    {"lastMessage": S, "pendingRequest": ref("PendingRequest"), "artifacts": arr(ref("Artifact")), "outsideProject": B, "worktreePath": S,
     "systemPermission": ref("SystemPermissionNotice"), "connectorId": S, "model": ref("ModelId"), "effort": ref("Effort"), "autoApprove": B,
     "diagnosis": ref("FailureDiagnosis")}, acpRule("source"))
defs["TaskRecord"] = t
defs["Project"] = obj("A project folder of one computer.", {"agentId": S, "path": S, "name": S, "lastUsedAt": ref("Time"), "pinned": B}, {"autoApprove": B})
defs["CommandResult"] = obj("The outcome of one command. A started task's id arrives in `taskId`.",
    {"commandId": S, "ok": B, "finishedAt": ref("Time")},
    {"error": S, "taskId": S, "systemPermission": ref("SystemPermissionNotice"), "artifactId": S, "diagnosis": ref("FailureDiagnosis")})
mo = obj("A model a connector offers, with its reasoning efforts.", {"id": ref("ModelId"), "displayName": S},
    {"efforts": arr(ref("Effort"), minItems=1, maxItems=8, uniqueItems=True), "defaultEffort": ref("Effort")})
mo["description"] += " `defaultEffort` is one of `efforts`."
# dependentRequired would count a null member as present; the readers treat null as absent.
mo["if"] = {"properties": {"defaultEffort": {"type": "string"}}, "required": ["defaultEffort"]}
mo["then"] = {"required": ["efforts"], "properties": {"efforts": {"type": "array"}}}
defs["ModelOption"] = mo
defs["ConnectorInfo"] = obj("One connector as the phone sees it. `available`: the agent program is there; `enabled`: switched on; `canStartTask` (absent means true): a phone may start tasks with it. Connectors are unique by (kind, connectorId); models by id.",
    {"kind": ref("ConnectorKind"), "displayName": S, "available": B, "enabled": B, "status": ref("ConnectorInfo.Status"), "taskCount": {"type": "integer", "minimum": 0}},
    {"connectorId": S, "lastError": S, "canStartTask": B, "models": arr(ref("ModelOption"), minItems=1, maxItems=24), "canAutoApprove": B, "canDeleteTasks": B},
    acpRule("kind"))
defs["HostCapabilities"] = obj("Which optional services this computer offers.", {}, {"remoteControl": B, "previews": B, "fetchFile": B, "fetchChanges": B})
TRUE = {"const": True}
defs["AgentInfo"] = obj("This computer as the phone sees it. `platform` is macos, linux, windows or a newer text.",
    {"agentId": S, "name": S, "platform": S, "online": B, "lastSeenAt": ref("Time"), "appVersion": S, "connectors": arr(ref("ConnectorInfo"), maxItems=16)},
    {"projectsRoot": S, "worktrees": TRUE, "capabilities": ref("HostCapabilities"), "workspace": TRUE, "canRemoveProjects": B, "canRestartConnectors": TRUE, "canChooseProjectParent": TRUE})
defs["MessageAttachment"] = obj("An image attached to a message, fetched by its artifact id.", {"artifactId": S, "contentType": S, "size": I}, {"width": I, "height": I})
defs["MessageFileRef"] = obj("A file mentioned in a message; fetch it with fetchFile.", {"path": S, "name": S, "contentType": S, "size": I}, {"artifactId": S})
defs["Message"] = obj("One transcript message.", {"id": S, "role": ref("Message.Role"), "text": S, "createdAt": ref("Time")},
    {"attachments": arr(ref("MessageAttachment")), "files": arr(ref("MessageFileRef"))})
defs["TaskMessages"] = obj("A page of a task's transcript, oldest first.", {"taskId": S, "agentId": S, "messages": arr(ref("Message")), "hasMore": B, "fetchedAt": ref("Time")}, {})
defs["Snapshot"] = obj("The full state, sent first on every new relay connection. `seq` grows with every snapshot the computer makes.",
    {"agents": arr(ref("AgentInfo")), "tasks": arr(ref("TaskRecord")), "projects": arr(ref("Project")), "recentResults": arr(ref("CommandResult")), "seq": I, "generatedAt": ref("Time")},
    {"recentMessages": arr(ref("TaskMessages"))})
defs["Notify"] = obj("A notice for the phone, sent when a task moves into waitingApproval (TASK_APPROVAL, `requestId` the pending request's id), waitingInput (TASK_INPUT), completed (TASK_DONE) or failed (TASK_FAILED); see protocol.md, section 10.", {"taskId": S, "category": ref("Notify.Category"), "title": S, "body": S}, {"requestId": S, "agentName": S})
def kinded(desc, kinds_members, member_defs, extra_req):
    props = O((k, v) for k, v in extra_req.items())
    props["kind"] = ref(desc[1])
    for m, d in member_defs.items(): props[m] = opt(d)
    allof = []
    for k, m in kinds_members:
        allof.append({"if": {"properties": {"kind": {"const": k}}, "required": ["kind"]},
                      "then": {"required": [m], "properties": {m: {"not": {"type": "null"}}}}})
    return O([("description", desc[0]), ("type","object"), ("required", sorted(list(extra_req) + ["kind"])), ("properties", props), ("allOf", allof)])
ev_members = O([("snapshot", ref("Snapshot")), ("task", ref("TaskRecord")), ("taskId", S), ("commandResult", ref("CommandResult")), ("notify", ref("Notify")), ("taskMessages", ref("TaskMessages"))])
ev_kinds = [("snapshot","snapshot"),("taskUpdated","task"),("taskRemoved","taskId"),("commandResult","commandResult"),("notify","notify"),("taskMessages","taskMessages")]
defs["Event"] = kinded(("What the computer sends the phone: the member named by `kind` carries it (snapshot, task, taskId, commandResult, notify, taskMessages).", "Event.Kind"), ev_kinds, ev_members, {})
# Command payloads
defs["Command.StartTask"] = obj("Starts a task. `worktree` (only true) starts it in a fresh git worktree; `newProject` names a folder to create under `newProjectParent` or the projects root.",
    {"source": ref("TaskSource"), "projectPath": S, "prompt": S},
    {"newProject": S, "attachments": arr(ref("MessageAttachment")), "connectorId": S, "model": ref("ModelId"), "effort": ref("Effort"), "autoApprove": B,
     "worktree": TRUE, "newProjectParent": {"type": "string", "minLength": 1}},
    {"allOf": [acpRule("source"),
               {"if": {"properties": {"newProjectParent": {"type": "string"}}, "required": ["newProjectParent"]},
                "then": {"required": ["newProject"], "properties": {"newProject": {"type": "string"}}}},
               {"if": {"properties": {"worktree": {"const": True}}, "required": ["worktree"]},
                "then": {"properties": {"newProject": {"type": "null"}, "source": {"not": {"const": "openclaw"}}}}}]})
defs["Command.FollowUp"] = obj("Sends a further prompt to a task.", {"taskId": S, "prompt": S},
    {"attachments": arr(ref("MessageAttachment")), "model": ref("ModelId"), "effort": ref("Effort"), "autoApprove": B})
defs["Command.Approve"] = obj("Answers a pending request. `answers` maps each question's id to the chosen option labels.",
    {"taskId": S, "requestId": S, "decision": ref("Command.Approve.Decision")}, {"answers": {"type": "object", "additionalProperties": arr(S)}})
defs["Command.TaskId"] = obj("A payload that names one task.", {"taskId": S}, {})
defs["Command.SetConnectorEnabled"] = obj("Switches a connector on or off.", {"connector": ref("ConnectorKind"), "enabled": B}, {"connectorId": S}, acpRule("connector"))
defs["Command.RestartConnector"] = obj("Restarts a connector.", {"connector": ref("ConnectorKind")}, {"connectorId": S}, acpRule("connector"))
defs["Command.FetchMessages"] = obj("Asks for a task's newest transcript page, which comes as a taskMessages event. `limit`: at most that many messages, 40 when absent, brought into 1 to 40.", {"taskId": S}, {"limit": I})
defs["Command.FetchFile"] = obj("Asks for a file a message mentions.", {"taskId": S, "messageId": S, "path": S}, {})
defs["Command.DeleteTask"] = obj("Deletes a task's session on the computer.", {"taskId": {"type": "string", "minLength": 1}}, {})
defs["Command.RemoveProject"] = obj("Removes a project from the lists.", {"projectPath": {"type": "string", "minLength": 1}}, {})
defs["Command.RemoteControl"] = obj("Starts or stops remote control.", {"enabled": B}, {})
cmd_payload = O([("startTask","Command.StartTask"),("followUp","Command.FollowUp"),("approve","Command.Approve"),("interrupt","Command.TaskId"),
    ("setConnectorEnabled","Command.SetConnectorEnabled"),("fetchMessages","Command.FetchMessages"),("fetchFile","Command.FetchFile"),
    ("fetchChanges","Command.TaskId"),("remoteControl","Command.RemoteControl"),("mergeWorktree","Command.TaskId"),("deleteTask","Command.DeleteTask"),
    ("removeProject","Command.RemoveProject"),("restartConnector","Command.RestartConnector")])
defs["Command"] = kinded(("A phone command, sealed whole inside a SealedCommand. The phone chooses `id` (unique per command; a repeated id is answered with the first result), `createdAt` is its time of sending, `agentId` the computer it is for; the payload is the member named by `kind`. Every present payload member must decode, also one the kind does not use.", "Command.Kind"),
    [(k, k) for k in cmd_payload], O((k, ref(v)) for k, v in cmd_payload.items()), O([("id", S), ("createdAt", ref("Time")), ("agentId", S)]))
# The workspace, the terminals and the working changes: what the phone sends inside a sealed
# remote-control request (protocol.md, sections 15 to 17) and what it opens in the replies.
MS = {"type": "integer"}  # milliseconds since 1970
defs["Workspace.FileStamp"] = obj("A file's modification time (milliseconds since 1970) and size in bytes.", {"mtimeMs": MS, "size": I}, {})
defs["Workspace.Failure"] = obj("Why a workspace request failed. `code` is one of notFound, notDirectory, exists, tooLarge, invalid, denied, tcc, timeout, locked, conflict, uploadGone, noTrash, failed; a reader takes any other text as failed. `current` (with conflict) is the file as it is now.",
    {"code": S}, {"detail": S, "current": ref("Workspace.FileStamp")})
defs["Workspace.FailureReply"] = obj("A failed workspace request's reply.", {"failure": ref("Workspace.Failure")}, {})
defs["Workspace.Display"] = obj("One display of the computer, in screen points.",
    {"id": {"type": "integer", "minimum": 0, "maximum": 4294967295}, "x": I, "y": I, "width": I, "height": I}, {})
defs["Workspace.Status"] = obj("The reply to /status and /arm. `features`: files, terminal, screen, pointer (absent: screen only); `armedUntil` milliseconds since 1970.",
    {"armed": B}, {"features": arr(S), "armedUntil": MS, "home": S, "platform": S, "accessibility": B, "screenCapture": B,
                   "secureInput": B, "streaming": B, "frontmost": S, "displays": arr(ref("Workspace.Display"))})
defs["Workspace.Entry"] = obj("One entry of a listing. `kind` is file, dir or other (a reader takes any other text as other); `git` a mark of the entry in its repository.",
    {"name": S, "kind": S, "mtimeMs": MS}, {"link": B, "size": I, "hidden": B, "git": S, "undecodable": B})
defs["Workspace.Listing"] = obj("The reply to /fs/list.", {"path": S, "entries": arr(ref("Workspace.Entry"))}, {"truncated": B, "repoRoot": S})
defs["Workspace.FileHeader"] = obj("The first packet of a /fs/read stream.", {"size": I, "mtimeMs": MS}, {"contentType": S})
defs["Workspace.ReadEnd"] = obj("The last packet of a /fs/read stream: the bytes sent.", {"size": I}, {})
defs["Workspace.List"] = obj("/fs/list: a folder (absolute path); `hidden` lists dot entries too.", {"path": S}, {"hidden": B})
defs["Workspace.Target"] = obj("/fs/read, /fs/mkdir, /fs/create, /fs/trash: one absolute path.", {"path": S}, {})
defs["Workspace.Write"] = obj("/fs/write: the whole new content, base64; `expect` refuses the write (conflict) unless the file is still as it was.",
    {"path": S, "content": S}, {"expect": ref("Workspace.FileStamp")})
defs["Workspace.Rename"] = obj("/fs/rename: two absolute paths; never replaces.", {"from": S, "to": S}, {})
defs["Workspace.UploadBegin"] = obj("/fs/upload/begin: the folder, the file's name and its size in bytes.", {"dir": S, "name": S, "size": I}, {})
defs["Workspace.UploadChunk"] = obj("/fs/upload/chunk: the next bytes at `offset`, base64.", {"uploadId": S, "offset": I, "bytes": S}, {})
defs["Workspace.UploadCommit"] = obj("/fs/upload/commit: puts the finished upload in place.", {"uploadId": S}, {})
defs["Workspace.Arm"] = obj("/arm: arms (true) or disarms the actions that change the computer.", {"on": B}, {})
defs["Workspace.UploadStarted"] = obj("The reply to /fs/upload/begin.", {"uploadId": S}, {})
defs["Workspace.UploadProgress"] = obj("The reply to /fs/upload/chunk: the bytes received so far.", {"received": I}, {})
defs["Workspace.Committed"] = obj("The reply to /fs/upload/commit: where the file landed.", {"path": S}, {})
defs["Workspace.Empty"] = obj("The reply to /fs/mkdir, /fs/create, /fs/rename, /fs/trash and /term/close.", {}, {})
defs["Terminal.Create"] = obj("/term/create: the folder and the size (1 to 1000 columns and rows).", {"cwd": S, "cols": I, "rows": I}, {})
defs["Terminal.Close"] = obj("/term/close: the session to end.", {"id": S}, {})
defs["Terminal.Created"] = obj("The reply to /term/create: the new session's id, a 22-character token.", {"id": S}, {})
defs["Terminal.Exit"] = obj("How a terminal's shell ended: its exit status, or 128 + the signal number.",
    {"code": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647}}, {})
defs["Terminal.Session"] = obj("One terminal session. `createdAt` milliseconds since 1970.",
    {"id": S, "title": S, "cwd": S, "cols": I, "rows": I, "createdAt": MS}, {"exited": ref("Terminal.Exit")})
defs["Terminal.List"] = obj("The reply to /term/list.", {"sessions": arr(ref("Terminal.Session"))}, {})
enum("ChangedFile.Status", "How a file changed.", ["modified","added","deleted","renamed","untracked","conflicted"])
defs["ChangedFile"] = obj("One changed file, `path` relative to the reading's directory; `patch` the unified diff hunks; `truncated`: the patch was cut or left out.",
    {"path": S, "status": ref("ChangedFile.Status")}, {"oldPath": S, "added": I, "removed": I, "binary": B, "patch": S, "truncated": B})
defs["WorkingChanges"] = obj("The content of a fetchChanges artifact (application/json). `totalFiles` counts the files before the list was cut to 300; `mergeTarget` is the branch a task worktree merges into.",
    {"directory": S, "generatedAt": ref("Time"), "files": arr(ref("ChangedFile")), "totalFiles": I}, {"branch": S, "mergeTarget": S})
# The header of a preview tunnel frame (protocol.md, section 14): outside the seal, the JSON
# part of every tunnel message.
PAIR = {"type": "array", "items": S, "minItems": 2, "maxItems": 2}
def needs(kind, members):
    then = {"required": list(members), "properties": {m: {"not": {"type": "null"}} for m in members}}
    if kind in ("req", "res", "wsopen"): then["properties"]["headers"] = opt(arr(PAIR))
    return {"if": {"properties": {"t": {"const": kind}}, "required": ["t"]}, "then": then}
defs["Tunnel.Header"] = O([
    ("description", "The JSON header of one preview tunnel frame. `t` names the kind, `id` the exchange or WebSocket; `headers` are [name, value] pairs (exactly two strings in req, res and wsopen)."),
    ("type", "object"), ("required", ["id", "t"]),
    ("properties", O([("t", {"enum": ["req","data","end","abort","res","error","wsopen","wsaccept","wsmsg","wsclose"]}), ("id", I),
                      ("method", opt(S)), ("path", opt(S)), ("message", opt(S)), ("protocol", opt(S)), ("reason", opt(S)),
                      ("status", opt(I)), ("code", opt(I)), ("text", opt(B)),
                      ("headers", opt(arr(arr(S)))), ("protocols", opt(arr(S)))])),
    ("allOf", [needs("req", ["method", "path"]), needs("res", ["status"]), needs("wsopen", ["path"])])])
# Sealed forms: what the relay sees
SEALED = O([("description", "One sealed blob: base64url text (see protocol.md, section 2)."), ("type", "string")])
defs["Sealed"] = SEALED
defs["SealedAgent"] = obj("An agent as the relay keeps it. From the relay at claim time `sealed` is absent.", {"agentId": S, "online": B, "lastSeenAt": ref("Time")}, {"sealed": ref("Sealed")})
defs["SealedTask"] = obj("A sealed TaskRecord.", {"id": S, "agentId": S, "updatedAt": ref("Time"), "sealed": ref("Sealed")}, {})
defs["SealedProjects"] = obj("One computer's sealed project list.", {"agentId": S, "sealed": ref("Sealed")}, {})
defs["SealedMessages"] = obj("A sealed TaskMessages page.", {"taskId": S, "agentId": S, "fetchedAt": ref("Time"), "sealed": ref("Sealed")}, {})
defs["SealedResult"] = obj("A sealed CommandResult.", {"commandId": S, "finishedAt": ref("Time")}, {"sealed": ref("Sealed"), "error": S})
defs["SealedNotify"] = obj("A notice sealed with the notify key.", {"taskId": S, "agentId": S, "category": ref("Notify.Category"), "sealed": ref("Sealed")}, {"requestId": S})
defs["SealedSnapshot"] = obj("A snapshot whose records are sealed one by one.",
    {"agents": arr(ref("SealedAgent")), "tasks": arr(ref("SealedTask")), "projects": arr(ref("SealedProjects")), "recentResults": arr(ref("SealedResult")),
     "recentMessages": arr(ref("SealedMessages")), "seq": I, "generatedAt": ref("Time")}, {})
defs["SealedCommand"] = obj("A command as the phone posts it and the relay delivers it: id, agent id and time in the clear, the whole Command sealed.",
    {"id": S, "agentId": S, "createdAt": ref("Time"), "sealed": ref("Sealed")}, {})
sev_members = O([("snapshot", ref("SealedSnapshot")), ("task", ref("SealedTask")), ("taskId", S), ("commandResult", ref("SealedResult")), ("notify", ref("SealedNotify")), ("taskMessages", ref("SealedMessages"))])
defs["SealedEvent"] = kinded(("An event whose member is in its sealed form.", "Event.Kind"), ev_kinds, sev_members, {})
schema = O([("$schema", "https://json-schema.org/draft/2020-12/schema"),
            ("$id", "https://mobrel.invalid/schema/wire.schema.json"),
            ("title", "mobrel wire records"),
            ("description", "The JSON records a phone exchanges with the computer, inside and outside the seal. Members not listed are ignored by readers; an optional member that is null counts as absent. Each record is one entry of $defs."),
            ("$defs", defs)])
with open(__file__.replace("gen.py", "wire.schema.json"), "w") as f:
    json.dump(schema, f, indent=2, ensure_ascii=False); f.write("\n")
