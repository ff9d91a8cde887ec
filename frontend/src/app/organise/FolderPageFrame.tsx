import type { ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { Backdrop } from "../../components/Backdrop";
import { Link } from "../layout/router";
import "./organise.css";

/** The two-column frame of the folder pages: a sidebar with heading and back link, and the content. */
export function FolderPageFrame({
  heading,
  headingTitle,
  backHref,
  backLabel,
  sidebar,
  footer,
  children,
}: {
  heading: string;
  headingTitle?: string;
  backHref: string;
  backLabel: string;
  sidebar?: ReactNode;
  footer?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="gallery-page organise-page">
      <aside className="gallery-sidebar">
        <h2 className="organise-heading ellipsis" title={headingTitle} dir="auto">
          {heading}
        </h2>
        <Link className="sidebar-home" href={backHref}>
          <span className="back-arrow" aria-hidden="true"><Icon name="back" /></span> {backLabel}
        </Link>
        {sidebar}
        {footer && <div className="sidebar-controls">{footer}</div>}
      </aside>
      <section className="gallery-area organise-content">{children}</section>
    </div>
  );
}

/** A labelled block of sidebar lines. */
export function SidebarGroup({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="sidebar-group">
      <h3>{label}</h3>
      {children}
    </div>
  );
}

export function scrollToTop(): void {
  window.scrollTo({ top: 0, behavior: "smooth" });
  document.querySelector(".page-area")?.scrollTo?.({ top: 0, behavior: "smooth" });
}

/** A dimmed layer with a dialog box; a click on the layer (pressed and released there) closes it. */
export function OverlayDialog({ label, onClose, className, children }: { label: string; onClose: () => void; className?: string; children: ReactNode }) {
  return (
    <Backdrop onClose={onClose}>
      <div className={`folder-dialog organise-dialog ${className ?? ""}`} role="dialog" aria-modal="true" aria-label={label} onClick={(event) => event.stopPropagation()}>
        {children}
      </div>
    </Backdrop>
  );
}
