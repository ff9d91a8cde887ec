import { useState } from "react";
import { Icon } from "../../components/Icon";
import { useTranslation } from "../../i18n/LocalizationProvider";
import type { NamedRecord } from "./folderLists";
import { Backdrop } from "../../components/Backdrop";

/** "Select Group" / "Select Collection": pick one, or create a new one and stay open. */
export function PickerDialog({
  title,
  entries,
  placeholder,
  createLabel,
  onPick,
  onCreate,
  onClose,
}: {
  title: string;
  entries: readonly NamedRecord[];
  placeholder: string;
  createLabel: string;
  onPick: (entry: NamedRecord) => void;
  onCreate: (name: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const create = async () => {
    if (name.trim() === "") return;
    if (await onCreate(name)) setName("");
  };
  return (
    <Backdrop onClose={onClose}>
      <div className="folder-dialog picker-dialog" role="dialog" aria-modal="true" aria-label={title} onClick={(event) => event.stopPropagation()}>
        <div className="settings-header">
          <h2>{title}</h2>
          <button type="button" className="icon-button" aria-label={t("Close")} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
        <div className="form-stack">
          <div className="picker-entries">
            {entries.map((entry) => (
              <button key={entry.id} type="button" className="secondary-button ellipsis" dir="auto" onClick={() => onPick(entry)}>
                {entry.name ?? ""}
              </button>
            ))}
          </div>
          <div className="picker-create">
            <input
              type="text"
              value={name}
              placeholder={placeholder}
              aria-label={placeholder}
              onChange={(event) => setName(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !event.nativeEvent.isComposing) void create();
              }}
            />
            <button type="button" className="primary-button" onClick={() => void create()}>
              {createLabel}
            </button>
          </div>
        </div>
      </div>
    </Backdrop>
  );
}
