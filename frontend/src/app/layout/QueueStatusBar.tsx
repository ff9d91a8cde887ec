import { useEffect, useState } from "react";
import { Icon } from "../../components/Icon";
import { invokeCommand } from "../../bridge/invoke";
import { translateMessage, useTranslation } from "../../i18n/LocalizationProvider";
import { describeOperation, EMPTY_QUEUE_STATUS, idleHeaderText, type QueueStatus } from "./queue";
import { useAppEvent } from "./useAppEvent";

export function QueueStatusBar() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<QueueStatus>(EMPTY_QUEUE_STATUS);
  const [expanded, setExpanded] = useState(false);

  useEffect(() => {
    invokeCommand<QueueStatus>("get_queue_status").then(setStatus, () => {});
  }, []);
  useAppEvent<QueueStatus>("queue-status", setStatus);

  const current = status?.current_operation ?? null;
  const pendingCount = status?.pending_count ?? 0;
  const problem = status?.problem ?? null;
  if (!current && !(pendingCount > 0) && !problem) return null;

  const rows = [...(current ? [current] : []), ...(status.pending_operations ?? [])];
  const head = current ? describeOperation(current, t) : null;

  return (
    <div className="queue-bar">
      <button type="button" className="queue-header" aria-expanded={expanded} aria-controls="queue-operations" onClick={() => setExpanded((e) => !e)}>
        {current ? <span className="spin-mark" aria-hidden="true" /> : <span className="idle-dot" aria-hidden="true" />}
        {head ? (
          <span className="queue-text">
            <strong>{head.name}</strong> <span className="muted ellipsis">{head.description}</span>
          </span>
        ) : (
          <span className="queue-text">{t(idleHeaderText(status))}</span>
        )}
        {pendingCount > 0 && <span className="queue-pending">{t("+{{count}} pending", { count: pendingCount })}</span>}
        <span className={expanded ? "chevron chevron-open" : "chevron"} aria-hidden="true"><Icon name="chevron" /></span>
      </button>
      {problem && (
        <p className="queue-problem" role="status" dir="auto">
          {translateMessage(problem.display_message, problem.values)} {translateMessage(problem.action, problem.values)}
        </p>
      )}
      {expanded && rows.length > 0 && (
        <ul id="queue-operations" className="queue-list">
          {rows.map((op) => {
            const label = describeOperation(op, t);
            const running = op.status === "running";
            return (
              <li key={op.id} className="queue-row">
                {running ? <span className="spin-mark" aria-hidden="true" /> : <span className="idle-dot" aria-hidden="true" />}
                {running ? <strong>{label.name}</strong> : <span className="muted">{label.name}</span>}
                <span className="muted ellipsis">{op.status === "waiting_for_connection" ? t("Waiting for connection") : label.description}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
