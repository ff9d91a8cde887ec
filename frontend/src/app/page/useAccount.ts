// The account state of the home page: whether a developer key or a browser sign-in is present,
// whether the maker's service answers, and the re-checks while it does not.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, invokeInBackground } from "../../bridge/invoke";
import type { OAuthSessionStatus, UserInfo } from "./accountModel";

const RECHECK_MS = 30_000;

export function useAccount() {
  const [hasKey, setHasKey] = useState(false);
  const [status, setStatus] = useState<OAuthSessionStatus | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [userInfo, setUserInfo] = useState<UserInfo | null>(null);
  const running = useRef<Promise<void> | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Calls made while a refresh runs share it, so a burst of events reads the state once.
  const refreshAccount = useCallback((): Promise<void> => {
    if (running.current) return running.current;
    const run = (async () => {
      const [key, session] = await Promise.all([
        invokeInBackground<boolean>("has_app_key").then((v) => v === true, () => false),
        invokeInBackground<OAuthSessionStatus>("get_oauth_session_status").then((v) => v ?? null, () => null),
      ]);
      let offline = false;
      if (key || session?.connected) {
        offline = await invokeInBackground<{ offline?: boolean }>("validate_remote_app_key").then((v) => v?.offline === true, () => false);
      }
      if (!alive.current) return;
      setHasKey(key);
      setStatus(session);
      setWaiting(offline);
    })().finally(() => {
      running.current = null;
    });
    running.current = run;
    return run;
  }, []);

  const loadUserInfo = useCallback(async () => {
    try {
      const info = await invokeInBackground<UserInfo>("get_user_info");
      if (alive.current) setUserInfo(info);
    } catch {
      /* unchanged */
    }
  }, []);

  useEffect(() => {
    void refreshAccount();
  }, [refreshAccount]);

  // The re-check exists only while the service is unreachable; a refresh that reaches it ends it.
  useEffect(() => {
    if (!waiting) return;
    const recheck = () => void refreshAccount().then(loadUserInfo);
    const timer = window.setInterval(recheck, RECHECK_MS);
    window.addEventListener("online", recheck);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("online", recheck);
    };
  }, [waiting, refreshAccount, loadUserInfo]);

  const resumeIndexing = useCallback(() => invokeCommand("resume_pending_indexing"), []);

  return { hasKey, setHasKey, status, setStatus, waiting, userInfo, refreshAccount, loadUserInfo, resumeIndexing };
}

export type AccountState = ReturnType<typeof useAccount>;
